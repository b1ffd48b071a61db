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

// A list's hash: FNV-1a over its line pointers (a line is its text, once in a round).
constexpr uint64_t kHashBasis = 1469598103934665603ULL;
uint64_t hash_step(uint64_t hash, const string* line) {
    return (hash ^ reinterpret_cast<uintptr_t>(line)) * 1099511628211ULL;
}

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

size_t SchedulingReasons::LineHash::operator()(std::string_view text) const {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ text.size();
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    }
    uint64_t rest = 0;
    std::memcpy(&rest, p, n);
    h = (h ^ rest) * 0xc4ceb9fe1a85ec53ULL;
    return static_cast<size_t>(h ^ (h >> 29));
}

std::deque<string> SchedulingReasons::reasons_;
std::unordered_set<std::string_view, SchedulingReasons::LineHash> SchedulingReasons::seen_;
uint64_t SchedulingReasons::offered_ = 0;
bool SchedulingReasons::muted_ = false;
uint64_t SchedulingReasons::muted_count_ = 0;
std::shared_ptr<SchedulingReasons::Pool> SchedulingReasons::pool_;
std::shared_ptr<const SchedulingReasons::Shared> SchedulingReasons::replayed_;
string SchedulingReasons::replayed_id_;
std::unordered_map<std::string_view, const string*, SchedulingReasons::LineHash> SchedulingReasons::index_;
std::unordered_map<uint64_t, std::vector<std::shared_ptr<const SchedulingReasons::Shared>>>
    SchedulingReasons::lists_;

void SchedulingReasons::addReason(const string& text) {
    if (muted_) {
        ++muted_count_;
        return;
    }
    spell_();
    if (seen_.contains(text.view())) {
        ++offered_;
        return;
    }
    addReason(string(text));
}

void SchedulingReasons::addReason(string&& text) {
    if (muted_) {
        ++muted_count_;
        return;
    }
    spell_();
    ++offered_;
    // One look-up: the text goes in, and out again when it was there already.
    reasons_.push_back(std::move(text));
    if (!seen_.insert(reasons_.back().view()).second) reasons_.pop_back();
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
    // A hint of another round points at lines that this round's index does not know: it is not used.
    auto hint = std::dynamic_pointer_cast<const Shared>(like);
    if (hint && (hint->verbatim_ || hint->pool_ != pool_)) hint.reset();
    const std::string_view id = stepId.view();
    std::vector<const string*> lines;
    lines.reserve(reasons_.size());
    uint64_t hash = kHashBasis;
    string kept;
    for (string& r : reasons_) {
        const size_t pos = lines.size();
        const string* line;
        // Most lines are where the step alike had them, and do not name the step.
        if (hint && pos < hint->lines_.size() && hint->lines_[pos]->view() == r.view() &&
            (id.empty() || r.view().find(id) == std::string_view::npos))
            line = hint->lines_[pos];
        else
            line = intern_(r, id, kept);
        lines.push_back(line);
        hash = hash_step(hash, line);
    }
    clear();
    return share_(std::move(lines), hash);
}

const string* SchedulingReasons::intern_(string& text, std::string_view id, string& kept) {
    const std::string_view view = text.view();
    // Most lines do not name the step: they are looked up and kept as they are.
    size_t at = id.empty() ? std::string_view::npos : view.find(id);
    const bool named = at != std::string_view::npos;
    if (named) {
        kept.clear();
        size_t from = 0;
        for (; at != std::string_view::npos; at = view.find(id, from)) {
            kept.append(view.data() + from, at - from);
            kept += kIdMark;
            from = at + id.size();
        }
        kept.append(view.data() + from, view.size() - from);
    }
    const std::string_view key = named ? kept.view() : view;
    if (auto found = index_.find(key); found != index_.end()) return found->second;
    // The caller empties its list, so a line not naming the step moves into the pool (out of the set of
    // texts seen first, which clear empties text by text).
    if (!named) seen_.erase(view);
    pool_->lines.push_back(named ? kept : std::move(text));
    const string* line = &pool_->lines.back();
    index_.emplace(line->view(), line);
    return line;
}

std::shared_ptr<const SharedMessage> SchedulingReasons::share_(std::vector<const string*>&& lines,
                                                               uint64_t hash) {
    std::vector<std::shared_ptr<const Shared>>& same = lists_[hash];
    for (const std::shared_ptr<const Shared>& list : same)
        if (list->lines_ == lines) return list;
    auto list = std::make_shared<Shared>();
    list->lines_ = std::move(lines);
    list->pool_ = pool_;
    same.push_back(list);
    return list;
}

bool SchedulingReasons::takeLines(const string& stepId, std::vector<const string*>& out) {
    if (replayed_) return false;
    for (const string& r : reasons_)
        if (std::memchr(r.data(), kIdMark, r.size())) return false;
    if (!pool_) pool_ = std::make_shared<Pool>();
    string kept;
    for (string& r : reasons_) out.push_back(intern_(r, stepId.view(), kept));
    clear();
    return true;
}

const std::vector<const string*>* SchedulingReasons::linesOf(
    const std::shared_ptr<const SharedMessage>& piece) {
    auto* shared = dynamic_cast<const Shared*>(piece.get());
    if (!shared || shared->verbatim_ || shared->pool_ != pool_) return nullptr;
    return &shared->lines_;
}

std::shared_ptr<const SharedMessage> SchedulingReasons::share(std::vector<const string*>&& lines) {
    if (!pool_) pool_ = std::make_shared<Pool>();
    uint64_t hash = kHashBasis;
    for (const string* line : lines) hash = hash_step(hash, line);
    return share_(std::move(lines), hash);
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
    // A set emptied keeps its buckets, which clear() writes over: a short list is taken out text by text.
    if (reasons_.size() * 8 < seen_.bucket_count())
        for (const string& r : reasons_) seen_.erase(r.view());
    else
        seen_.clear();
    reasons_.clear();
}
