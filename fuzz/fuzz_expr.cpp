// Expression statements as users and configuration files write them: parsed, formatted, parsed again and
// evaluated against a machine and against a set of statements that refer to one another.
#include <strings.h>

#include <memory>
#include <string_view>

#include "FuzzTarget.h"
#include "job/Expr.h"

namespace {

// Answers copies of fixed values by name, without regard to case.
class Values : public ExprContext {
public:
    // Covers a different type with each name, so that operators meet mixed operands, an array and
    // a null among them.
    Values() {
        set("Machine", Element::allocate_string("node7"));
        set("Memory", Element::allocate_int(8192));
        set("Disk", Element::allocate_int64(5000000000LL));
        set("LoadAvg", Element::allocate_float(0.5));
        set("Feature", Element::allocate_array(std::vector<string>{"gpu", "ib"}));
        set("Ids", Element::allocate_array(std::vector<int>{1, 2}));
        set("Idle", Element::allocate_logical(true));
        set("Nothing", Element::allocate_null());
    }
    // The caller gets a copy it may free; the table itself must survive, because one instance
    // serves all inputs.
    Element* fetch(const char* name) override {
        for (auto& [n, v] : values_)
            if (strcasecmp(n, name) == 0) return v->copy();
        // A name without an entry, such as Arch in the seeds, gives null.
        return nullptr;
    }

private:
    // Takes over the value but keeps only the pointer to the name, so names must be string
    // literals or live as long.
    void set(const char* name, Element* value) { values_.emplace_back(name, std::unique_ptr<Element>(value)); }
    std::vector<std::pair<const char*, std::unique_ptr<Element>>> values_;
};

// Consumes e: the text is taken and the element freed. Null gives an empty string.
string text_of(Element* e) {
    string out;
    if (e) {
        e->to_string(out);
        e->deallocate();
    }
    return out;
}

}  // namespace

// Statements, one per line.
void fuzz_one(const uint8_t* data, size_t size) {
    static Values machine;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    StatementContext* set = create_context();
    std::vector<string> names;
    // Lines that do not parse count towards the eight as well.
    for (int n = 0; n < 8 && !rest.empty(); ++n) {
        // Without a newline find gives npos, and the minimum turns that into the rest of the
        // input. For "A\nB" the first pass takes "A" and removes two characters; the second takes
        // "B" and removes one.
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        string why;
        EXPR* e = scan(line.c_str(), &why);
        if (!e) continue;
        // The formatted form parses back to the same form and value.
        const string formatted = FormatExpression2(e);
        const string again = e->name() + " = " + formatted;
        EXPR* e2 = scan(again.c_str(), &why);
        FUZZ_CHECK(e2 != nullptr);
        FUZZ_CHECK(FormatExpression2(e2) == formatted);
        Element* v1 = evaluate(e, {&machine});
        Element* v2 = evaluate(e2, {&machine});
        // Compared apart from the text, since text_of makes null and an empty string look alike.
        FUZZ_CHECK((v1 == nullptr) == (v2 == nullptr));
        FUZZ_CHECK(text_of(v1) == text_of(v2));
        int b = 0, i = 0;
        double d = 0;
        // At this point set holds only the statements of earlier lines. The float call asks set
        // before machine, the other two the reverse.
        evaluate_bool(e, b, {&machine, set});
        evaluate_int(e, i, {&machine, set});
        evaluate_float(e, d, {set, &machine});
        free_expr(e2);
        // The name is copied before e is handed to set, which is why e, unlike e2, is not freed
        // here.
        names.push_back(e->name());
        FUZZ_CHECK(store_stmt_c(e, set) == 0);
    }
    // Evaluated once all lines are stored, so statements can reach later ones and form circles, as
    // A = B + 1 with B = A * 2 does in the seeds.
    for (const string& name : names) text_of(eval_c(name.c_str(), set));
    free_context(set);
}

std::vector<std::string> fuzz_seeds() {
    return {
        "START = (LoadAvg < 4.0) && (Memory >= 8192)",
        "REQUIREMENTS = (Arch == \"x86_64\") && (Feature == \"gpu\") || !(Disk > 1e9)",
        "SYSPRIO = 0 - (QDate) + UserPrio * 10 / 3 % 7",
        "MACHPRIO = -LoadAvg + +Memory\nA = B + 1\nB = A * 2\nC = \"quo\\\"ted\" != Machine",
        "DEPENDENCY = (prep == 0) && (build != CC_NOTRUN) || (x == CC_REMOVED)",
        "X = ((((((((1))))))))\nY = TRUE || FALSE && Nothing\nZ = 2.5e-3 >= Ids",
    };
}

std::vector<std::string> fuzz_dictionary() {
    return {"&&", "||", "==", "!=", "<=", ">=", "!", "(", ")", "\"", "\\\"", "TRUE", "FALSE", "=", "e+", "."};
}
