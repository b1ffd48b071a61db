// Writing files so that a crash leaves either the old contents or the new, never a part.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Writes all n bytes to fd, through interrupted and short writes; false with errno set.
bool write_all(int fd, const void* bytes, size_t n);

// Creates a new file from path_template (its last six characters "XXXXXX" are made unique; never an existing
// file) with mode, holding bytes, synced to disk and closed; path_template becomes the file's path. The caller
// renames it into place. 0, or -1 with errno set and nothing left behind.
int write_synced_temp(std::string& path_template, const void* bytes, size_t n, mode_t mode);

// Syncs the folder that holds path, so that a rename into it (or a file made there) outlives a crash. 0, or
// -1 with errno set.
int sync_folder_of(const std::string& path);

// Replaces path with a file holding bytes: write_synced_temp from temp_template (in path's folder), the rename
// over path, then the folder synced, so that the rename itself outlives a crash. 0, or -1 with errno set (the
// temporary file removed; after a failed folder sync path holds the new bytes, but they may not outlive a
// crash).
int replace_synced(const std::string& path, std::string& temp_template, const void* bytes, size_t n, mode_t mode);

// As write_synced_temp, without the sync: for files whose contents a synced journal already holds.
int write_temp(std::string& path_template, const void* bytes, size_t n, mode_t mode);

// Several files written as write_synced_temp writes one; the write-back of each starts before the first
// sync waits, so the syncs overlap instead of queueing one behind the other. 0, or -1 with errno set and none
// of the files left behind.
struct TempWrite {
    std::string path_template;
    const void* bytes;
    size_t n;
};
int write_synced_temps(std::vector<TempWrite>& files, mode_t mode);
