// Command-line lists: the values of a list option turned into name lists, job and step identifiers, the
// identifier texts a query takes and cluster names; the name-list helpers; the file Oxbar_CM.
#pragma once

#include <cstdio>

#include "client/ProcId.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/Vector.h"

class OxCluster;

// A name list is a NULL-terminated array of malloc'ed texts; the caller owns the array and every text.
// The builders start with room for 128 names and grow by 32, the list terminated at every moment.
// A cursor points into the scanner's NULL-terminated word list; the routines leave it on the first word
// they did not consume.

// The words up to the first that begins with '-' (or the end), copied; *count their number. Null with a
// count of 0 when the cursor's word is absent; an empty list when it begins with '-'.
char** GetStrings2(char*** cursor, int* count);
char** GetStrings(char*** cursor);
// Host names: with complete 1 each is completed by adjustHostName, else copied as typed.
char** GetHosts(char*** cursor, int complete);
// Host names, each completed.
char** GetHosts2(char*** cursor, int* count);

// The identifiers up to the first word that begins with '-', each cut at its first '@' first (the cluster
// part is dropped): 1 with the array in *ids (ended by an entry of job number 0) and *count, or, after
// printing 2512-232 for a malformed word, 0 with *ids null. Each entry's host is malloc'ed.
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
// The same without the count, the '@' cut or the stop at '-': every word to the end.
int GetProcs(char*** cursor, PROC_ID** ids);
// Frees an array that GetProcs or GetProcs2 built, with its hosts.
void FreeProcs(PROC_ID* ids);
// The job list (host.job for entries with step -1) and the step list (host.job.step for steps 0 and up) of
// ids, skipping entries with a job number below 0, no host, a host of 256 characters or more, or a step
// below -1. 1 with both lists and counts stored; 0 with null lists for null or empty ids.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs);
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);

// The cluster names of -X into names, each once, blanks around them stripped. "any" prints its refusal
// and exits 1; "all" adds the local cluster and the remote clusters that qualify (nothing outside a
// multicluster).
void GetClusters(char*** cursor, OxCluster* cluster, SimpleVector<string>& names);

// Entries before the terminator; 0 for a null or empty list.
int size_of_list(void** list);
// A new list holding a copy of text; null when text is null.
char** create_new_list(char* text);
// Appends a copy of text unless the list holds an equal text already; nothing for a null text or list.
void add_string_to_list(char*** list, char* text);
// The names joined by single blanks (malloc'ed); empty for an empty vector, null for a null one.
char* VectorStringToChar3(Vector<string>* names);
// Frees a name list and its texts.
void free_name_list(char** list);

// dir/Oxbar_CM opened with mode under the creation mask 022 (the mask restored); null when dir is null
// or the open fails.
FILE* OpenCmFile(const char* dir, const char* mode);
// The central manager's name from dir/Oxbar_CM (at most 256 bytes), malloc'ed, without surrounding blanks
// or line ends; null when the file cannot be read or holds no name.
char* ReadCmRec(const char* dir);
