// The reasons gathered while a step is scheduled (the step's query data that the backfill scheduler sets
// are in cm/backfill/Hard_query.cpp).
#include "cm/policy/SchedulingReasons.h"

#include <cstring>
#include <utility>

#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

// Stands for the step's id in a kept line. No reason text carries it, and a list that does is not shared.
constexpr char kIdMark = '\x01';

}  // namespace

// The lines of one sharing round, each once, with the step's id replaced by the mark. A line never moves
// (a deque), so lists point at it, and every list keeps its pool. Only the negotiator thread adds to a
// pool; readers follow a list's pointers to lines already there.
struct SchedulingReasons::Pool {
    std::deque<string> lines;
};

class SchedulingReasons::Shared : public SharedMessage {
  public:
    void appendTo(string& out, const string& stepId) const override {
        for (const string* line : lines_) {
            if (verbatim_) {
                out += *line;
                continue;
            }
            const char* p = line->data();
            const char* end = p + line->size();
            while (p < end) {
                const void* mark = std::memchr(p, kIdMark, static_cast<size_t>(end - p));
                const char* stop = mark ? static_cast<const char*>(mark) : end;
                out.append(p, static_cast<size_t>(stop - p));
                if (!mark) break;
                out += stepId;
                p = stop + 1;
            }
        }
    }

    std::shared_ptr<const Pool> pool_;
    std::vector<const string*> lines_;
    // The lines read as they are (they hold the mark byte themselves).
    bool verbatim_ = false;
};

std::deque<string> SchedulingReasons::reasons_;
std::unordered_set<std::string_view> SchedulingReasons::seen_;
std::shared_ptr<SchedulingReasons::Pool> SchedulingReasons::pool_;
std::shared_ptr<const SchedulingReasons::Shared> SchedulingReasons::replayed_;
string SchedulingReasons::replayed_id_;
std::unordered_map<std::string_view, const string*> SchedulingReasons::index_;
std::unordered_map<uint64_t, std::vector<std::shared_ptr<const SchedulingReasons::Shared>>>
    SchedulingReasons::lists_;

void SchedulingReasons::addReason(const string& text) {
    spell_();
    if (!seen_.contains(text.view())) addReason(string(text));
}

void SchedulingReasons::addReason(string&& text) {
    spell_();
    if (seen_.contains(text.view())) return;
    reasons_.push_back(std::move(text));
    seen_.insert(reasons_.back().view());
}

void SchedulingReasons::getReport(string& out) {
    spell_();
    for (const string& r : reasons_) out += r;
    clear();
}

std::shared_ptr<const SharedMessage> SchedulingReasons::takeShared(
    const string& stepId, const std::shared_ptr<const SharedMessage>& like) {
    if (replayed_ && replayed_id_ == stepId) {
        std::shared_ptr<const SharedMessage> piece = std::move(replayed_);
        clear();
        return piece;
    }
    spell_();
    if (reasons_.empty()) return nullptr;
    for (const string& r : reasons_) {
        if (std::memchr(r.data(), kIdMark, r.size())) {
            // Such a list could not be told apart from a kept one: it is kept as it reads, for this step.
            auto own = std::make_shared<Shared>();
            auto pool = std::make_shared<Pool>();
            pool->lines.emplace_back();
            getReport(pool->lines.back());
            own->lines_.push_back(&pool->lines.back());
            own->pool_ = std::move(pool);
            own->verbatim_ = true;
            return own;
        }
    }
    if (!pool_) pool_ = std::make_shared<Pool>();
    Pool& pool = *pool_;
    // A hint of another round points at lines that this round's index does not know: it is not used.
    auto hint = std::dynamic_pointer_cast<const Shared>(like);
    if (hint && (hint->verbatim_ || hint->pool_ != pool_)) hint.reset();
    const std::string_view id = stepId.view();
    std::vector<const string*> lines;
    lines.reserve(reasons_.size());
    uint64_t hash = 1469598103934665603ULL;
    string kept;
    for (string& r : reasons_) {
        const std::string_view text = r.view();
        // Most lines do not name the step: they are looked up and kept as they are.
        size_t at = id.empty() ? std::string_view::npos : text.find(id);
        const bool named = at != std::string_view::npos;
        if (named) {
            kept.clear();
            size_t from = 0;
            for (; at != std::string_view::npos; at = text.find(id, from)) {
                kept.append(text.data() + from, at - from);
                kept += kIdMark;
                from = at + id.size();
            }
            kept.append(text.data() + from, text.size() - from);
        }
        const std::string_view key = named ? kept.view() : text;
        const string* line;
        const size_t pos = lines.size();
        if (hint && pos < hint->lines_.size() && hint->lines_[pos]->view() == key) {
            line = hint->lines_[pos];
        } else if (auto found = index_.find(key); found != index_.end()) {
            line = found->second;
        } else {
            // The list is emptied below, so a line not naming the step moves into the pool.
            pool.lines.push_back(named ? kept : std::move(r));
            line = &pool.lines.back();
            index_.emplace(line->view(), line);
        }
        lines.push_back(line);
        hash = (hash ^ reinterpret_cast<uintptr_t>(line)) * 1099511628211ULL;
    }
    clear();
    std::vector<std::shared_ptr<const Shared>>& same = lists_[hash];
    for (const std::shared_ptr<const Shared>& list : same)
        if (list->lines_ == lines) return list;
    auto list = std::make_shared<Shared>();
    list->lines_ = std::move(lines);
    list->pool_ = pool_;
    same.push_back(list);
    return list;
}

void SchedulingReasons::newSharingRound() {
    lists_.clear();
    index_.clear();
    pool_.reset();
}

bool SchedulingReasons::replay(const std::shared_ptr<const SharedMessage>& piece, const string& stepId) {
    spell_();
    auto shared = std::dynamic_pointer_cast<const Shared>(piece);
    if (!reasons_.empty() || !shared || shared->verbatim_) return false;
    replayed_ = std::move(shared);
    replayed_id_ = stepId;
    return true;
}

bool SchedulingReasons::shareable() {
    if (replayed_) return !replayed_->verbatim_;
    if (reasons_.empty()) return false;
    for (const string& r : reasons_)
        if (std::memchr(r.data(), kIdMark, r.size())) return false;
    return true;
}

void SchedulingReasons::spell_() {
    if (!replayed_) return;
    const std::shared_ptr<const Shared> piece = std::move(replayed_);
    replayed_.reset();
    for (const string* line : piece->lines_) {
        string text;
        Shared one;
        one.lines_.push_back(line);
        one.appendTo(text, replayed_id_);
        if (seen_.contains(text.view())) continue;
        reasons_.push_back(std::move(text));
        seen_.insert(reasons_.back().view());
    }
}

void SchedulingReasons::clear() {
    replayed_.reset();
    seen_.clear();
    reasons_.clear();
}
