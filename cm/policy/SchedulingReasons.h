// Why a waiting step does not start: the reasons gathered while one step is scheduled. (A machine's
// rejection of a step, RejectedStepMach, lives with the reject queue in cm/cmTimedQueues.h.)
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "job/Step.h"
#include "util/String.h"

// The reasons of the step being scheduled, in the order of their first appearance, each once. Only the
// negotiator thread's scheduling uses the list (it holds serverpath and "Update Queues"), so it has no lock.
// A step on a large cluster collects a reason per machine, so the "each once" test is a hash look-up.
class SchedulingReasons {
  public:
    // Appends text unless an equal text is there already.
    static void addReason(const string& text);
    static void addReason(string&& text);
    // Appends every reason, in order and without separators (each carries its own line end), to out and
    // empties the list.
    static void getReport(string& out);
    // The reasons as a piece of a step's messages, shared with every step whose list reads the same once
    // each one's own id is put in; empties the list. Null when the list is empty.
    // like, when given, is a piece taken before for a step alike: its lines are tried first, line by
    // line, for they are most often the same.
    static std::shared_ptr<const SharedMessage> takeShared(
        const string& stepId, const std::shared_ptr<const SharedMessage>& like = nullptr);
    // Lets go of the texts kept for sharing (the pieces handed out keep theirs); the next takeShared
    // starts afresh. Called between cycles, so that the texts of one do not pile up over many.
    static void newSharingRound();
    static void clear();
    // Makes the empty list read as a piece that takeShared gave reads for stepId; a takeShared with nothing
    // added meanwhile answers that piece again. False (the list as it was) when the list is not empty or
    // the piece is not one of takeShared's.
    static bool replay(const std::shared_ptr<const SharedMessage>& piece, const string& stepId);
    // Whether takeShared would give a piece that replay takes: the list is not empty and no reason holds
    // the byte that stands for the step's id.
    static bool shareable();
    // How many texts addReason was given, added or not: a caller that compares it before and after a call
    // with the list's size learns whether a text was dropped as one already there.
    static uint64_t offered() { return offered_; }
    // While muted, addReason drops its texts and counts them, and a caller that builds a text only to
    // offer it asks muted() first and counts it with noteMuted instead (building the texts of attempts
    // whose reasons are thrown away cost a large part of the top-dog search). Neither is counted in
    // offered().
    static void setMuted(bool on) { muted_ = on; }
    static bool muted() { return muted_; }
    static void noteMuted() { ++muted_count_; }
    static uint64_t mutedCount() { return muted_count_; }
    // The list's lines as a piece's lines are kept (the step's id stood for by a mark), appended to out;
    // empties the list. False (the list as it was) when a line holds the mark byte or a replay is pending.
    static bool takeLines(const string& stepId, std::vector<const string*>& out);
    // The lines of a piece takeShared or share gave, in order; null for another piece.
    static const std::vector<const string*>* linesOf(const std::shared_ptr<const SharedMessage>& piece);
    // The piece of lines takeLines or linesOf gave in this sharing round (each once): the list handed out
    // before for the same lines, else a new one.
    static std::shared_ptr<const SharedMessage> share(std::vector<const string*>&& lines);
    // The reasons in order of their first appearance.
    static const std::deque<string>& list() {
        spell_();
        return reasons_;
    }

  private:
    struct Pool;
    class Shared;
    // The lines' hash: a reason is one short line, hashed a word at a time (the sets keep each hash with
    // its entry, so a rehash or a look-up that meets another entry compares no text).
    struct LineHash {
        size_t operator()(std::string_view text) const;
    };

    // A deque keeps each text where it is, so the set can look at it without a copy.
    static std::deque<string> reasons_;
    static std::unordered_set<std::string_view, LineHash> seen_;
    // The sharing round's pool, its lines by text, and the lists handed out by the hash of their lines.
    // Writes a replayed piece out into the list.
    static void spell_();

    // The line kept for text (the id replaced by the mark when named): the round's own, added when new.
    static const string* intern_(string& text, std::string_view id, string& scratch);
    static std::shared_ptr<const SharedMessage> share_(std::vector<const string*>&& lines, uint64_t hash);

    static uint64_t offered_;
    static bool muted_;
    static uint64_t muted_count_;
    static std::shared_ptr<Pool> pool_;
    // The piece the list stands for until something reads or adds to it, and its step's id.
    static std::shared_ptr<const Shared> replayed_;
    static string replayed_id_;
    static std::unordered_map<std::string_view, const string*, LineHash> index_;
    static std::unordered_map<uint64_t, std::vector<std::shared_ptr<const Shared>>> lists_;
};
