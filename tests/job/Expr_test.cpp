// Expressions: parsing, values and UNDEFINED over machine, step and job contexts, conversions, string lists,
// quoting, limits, malformed input, formatting, statement sets and a fuzz loop.
#include "job/Expr.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <strings.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fakes/ExprProbe.h"
#include "fakes/TestContexts.h"

namespace {

// Answers copies of fixed values by name, without regard to case, and counts its lookups.
class FakeContext : public ExprContext {
public:
    // Takes ownership of value and returns the context so that calls can be chained. Names are not
    // checked for duplicates: a second entry of the same name is kept but never reached, because
    // fetch stops at the first match.
    FakeContext& set(const char* name, Element* value) {
        values_.emplace_back(name, std::unique_ptr<Element>(value));
        return *this;
    }
    // Gives nullptr for an unknown name, which lets the search go on to the next context. That
    // differs from a stored null element, whose copy is a real answer of UNDEFINED and ends the
    // search.
    Element* fetch(const char* name) override {
        ++fetches;
        // Hands out a copy because the receiver releases what it gets, while the stored element
        // has to answer later lookups too.
        for (auto& [n, v] : values_)
            if (strcasecmp(n.c_str(), name) == 0) return v->copy();
        return nullptr;
    }
    // Counts misses as well as hits, since it is raised before the search. Tests read it to prove
    // that an operand was not looked up at all.
    int fetches = 0;

private:
    std::vector<std::pair<std::string, std::unique_ptr<Element>>> values_;
};

// These three return a new element that nobody owns yet; here it goes straight into
// FakeContext::set, which takes it over.
Element* S(const char* s) { return new StringElement(string(s)); }
Element* I(int v) { return new IntegerElement(v); }
Element* F(double v) { return new FloatElement(v); }

class ExprTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture for each test, so the values and the fetch counters start
    // afresh and a test may add to a context without affecting the next one.
    ExprTest() {
        // The expected texts below are worked out from these values, so changing one means
        // recomputing the tables. Disk needs a 64-bit element because 5000000000 does not fit an
        // int.
        machine.set("Machine", S("node7"))
            .set("Arch", S("x86_64"))
            .set("OpSys", S("Linux"))
            .set("Memory", I(8192))
            .set("TotalMemory", I(16384))
            .set("FreeRealMemory", I(6000))
            .set("VirtualMemory", I(4096))
            .set("Disk", new Int64Element(5000000000LL))
            .set("LoadAvg", F(0.5))
            .set("Cpus", I(8))
            .set("Speed", F(1.0))
            .set("CustomMetric", I(3))
            .set("KeyboardIdle", I(600))
            .set("State", S("Idle"))
            .set("Feature", Element::allocate_array(std::vector<string>{"gpu", "ib"}))
            .set("Pool", Element::allocate_array(std::vector<string>{"batch"}))
            .set("ConsumableCpus", I(6))
            .set("ConsumableMemory", I(4096));
        // ClassSysprio, UserPrio, QDate and UserUsedShares feed the SYSPRIO case: 10 * 100 + 50 *
        // 10 - 1700000000 - 3 = -1699998503.
        step.set("GroupQueuedJobs", I(2))
            .set("GroupRunningJobs", I(1))
            .set("GroupTotalJobs", I(3))
            .set("UserQueuedJobs", I(4))
            .set("UserRunningJobs", I(0))
            .set("UserTotalJobs", I(4))
            .set("UserUsedShares", I(3))
            .set("JobIsTorusline", I(0))
            .set("QDate", I(1700000000))
            .set("UserPrio", I(50))
            .set("ClassSysprio", I(10))
            .set("StepName", S("run"))
            .set("Class", S("small"))
            .set("Group", S("dev"))
            .set("Account", S("a1"))
            .set("ImageSize", I(1024))
            .set("TotalTasks", I(8))
            .set("Speed", F(99.0));  // also on the machine, which is searched first
        // prep and build hold completion codes that dependency statements compare. The null
        // element of later makes the name known but UNDEFINED, unlike Nobody, which no context
        // holds at all.
        job.set("Owner", S("alice"))
            .set("JobName", S("nightly"))
            .set("SubmitHost", S("login1"))
            .set("JobType", S("parallel"))
            .set("prep", I(0))
            .set("build", I(kCcRemoved))
            .set("later", Element::allocate_null());  // a step that has not terminated
    }

    // Type code and text of the value of a statement over {machine, step, job}; type 0 for UNDEFINED and -1
    // when it does not parse.
    std::pair<int, std::string> value(const std::string& statement) {
        // The expression is freed before the value is read, so this helper also relies on evaluate
        // returning an element that does not point into the expression.
        EXPR* e = scan(statement.c_str());
        if (!e) return {-1, ""};
        Element* v = evaluate(e, {&machine, &step, &job});
        free_expr(e);
        // evaluate reports UNDEFINED as nullptr. Giving it a type of its own keeps it apart from
        // the -1 of a statement that did not parse, so a table row expecting UNDEFINED cannot pass
        // on a syntax error.
        if (!v) return {0, ""};
        string text;
        v->to_string(text);
        // Type and text are taken out before deallocate, after which the element may no longer be
        // touched.
        std::pair<int, std::string> out{v->type(), std::string(text.view())};
        v->deallocate();
        return out;
    }

    FakeContext machine, step, job;
};

// One row of the table below. For UNDEFINED the text must be empty, as value gives it.
struct ValueCase {
    const char* statement;
    int type;  // 0: UNDEFINED
    const char* text;
};

// Runs whole statements through scan, evaluate and to_string. Checking the type code along with
// the text tells results apart that could print alike, such as an integer and a 64-bit integer.
TEST_F(ExprTest, StatementsOverMachineStepAndJob) {
    // Some rows need working out. MACHPRIO is 0 - 0.5 + 8 * 1.0 = 7.5. TRUE || Nobody && Nobody is
    // TRUE because && binds tighter and the left side decides the ||. For a list, == asks whether
    // it contains the string and != whether it does not. A result too large for an int widens to
    // 64 bits, as -2147483648 / -1 does, while one beyond 64 bits is UNDEFINED. A string under &&
    // counts as UNDEFINED, so "a" && FALSE is still FALSE.
    const ValueCase cases[] = {
        // the statements of the configuration and of jobs
        {"START = (LoadAvg < 2.0) && (KeyboardIdle > 300)", OX_LOGICAL, "TRUE"},
        {"SYSPRIO = (ClassSysprio * 100) + (UserPrio * 10) - (QDate) - (UserUsedShares)", OX_INTEGER,
         "-1699998503"},
        {"REQUIREMENTS = (Arch == \"x86_64\") && (Memory >= 4096) && (Feature == \"gpu\")", OX_LOGICAL, "TRUE"},
        {"REQUIREMENTS = (OpSys == \"linux\")", OX_LOGICAL, "FALSE"},  // strings compare exactly
        {"PREFERENCES = (Owner == \"alice\") && (Class == \"small\") && (JobName != SubmitHost)", OX_LOGICAL,
         "TRUE"},
        {"MACHPRIO = 0 - LoadAvg + Cpus * Speed", OX_FLOAT, "7.5"},
        {"S = Speed", OX_FLOAT, "1.0"},  // the machine answers before the step
        {"S = memory + MEMORY + Memory", OX_INTEGER, "24576"},
        {"S = Disk > 4000000000", OX_LOGICAL, "TRUE"},
        {"DEPENDENCY = (prep == 0) && (build != CC_REMOVED)", OX_LOGICAL, "FALSE"},
        {"DEPENDENCY = (prep == 0) || (later == 0)", OX_LOGICAL, "TRUE"},
        {"DEPENDENCY = (later == 0)", 0, ""},
        {"DEPENDENCY = (later == 0) && (build == cc_removed)", 0, ""},
        {"S = CC_NOTRUN", OX_INTEGER, "258"},
        // precedence and associativity
        {"S = 1 + 2 * 3", OX_INTEGER, "7"},
        {"S = (1 + 2) * 3", OX_INTEGER, "9"},
        {"S = 10 - 4 - 3", OX_INTEGER, "3"},
        {"S = 100 / 10 / 5", OX_INTEGER, "2"},
        {"S = 7 / 2", OX_INTEGER, "3"},
        {"S = -7 / 2", OX_INTEGER, "-3"},
        {"S = -7 % 3", OX_INTEGER, "-1"},
        {"S = 2 - -3", OX_INTEGER, "5"},
        {"S = - -3", OX_INTEGER, "3"},
        {"S = +3 - +2", OX_INTEGER, "1"},
        {"S = 1 || 0 && 0", OX_LOGICAL, "TRUE"},
        {"S = 2 < 3 == TRUE", OX_LOGICAL, "TRUE"},
        {"S = 1 + 1 == 2", OX_LOGICAL, "TRUE"},
        {"S = !0 == TRUE", OX_LOGICAL, "TRUE"},
        {"S = !!!FALSE", OX_LOGICAL, "TRUE"},
        {"S = true && !False", OX_LOGICAL, "TRUE"},
        {"S = FALSE && Nobody || TRUE", OX_LOGICAL, "TRUE"},
        {"S = TRUE || Nobody && Nobody", OX_LOGICAL, "TRUE"},
        {"S = (TRUE || Nobody) && FALSE", OX_LOGICAL, "FALSE"},
        // numbers: integers promote, 64-bit integers
        {"S = 1 + 0.5", OX_FLOAT, "1.5"},
        {"S = 7 / 2.0", OX_FLOAT, "3.5"},
        {"S = .5 * 4", OX_FLOAT, "2.0"},
        {"S = 1e3", OX_FLOAT, "1000.0"},
        {"S = 2.5e-1 + 1.E1", OX_FLOAT, "10.25"},
        {"S = 7.5 % 2", OX_FLOAT, "1.5"},
        {"S = 3 == 3.0", OX_LOGICAL, "TRUE"},
        {"S = 2 < 2.5", OX_LOGICAL, "TRUE"},
        {"S = 2147483647 + 1", OX_INT64, "2147483648"},
        {"S = 4000000000", OX_INT64, "4000000000"},
        {"S = -2147483648", OX_INTEGER, "-2147483648"},
        {"S = 9223372036854775807", OX_INT64, "9223372036854775807"},
        {"S = -9223372036854775808", OX_INT64, "-9223372036854775808"},
        {"S = 9223372036854775807 > 9223372036854775806", OX_LOGICAL, "TRUE"},
        {"S = 3000000000 * 3", OX_INT64, "9000000000"},
        // strings: exact, ordered by bytes
        {"S = \"abc\" < \"abd\"", OX_LOGICAL, "TRUE"},
        {"S = \"ab\" < \"abc\"", OX_LOGICAL, "TRUE"},
        {"S = \"B\" < \"a\"", OX_LOGICAL, "TRUE"},
        {"S = \"\xc3\xa9\" > \"z\"", OX_LOGICAL, "TRUE"},
        {"S = \"abc\" == \"abc\"", OX_LOGICAL, "TRUE"},
        {"S = \"abc\" == \"ABC\"", OX_LOGICAL, "FALSE"},
        {"S = \"\" == \"\"", OX_LOGICAL, "TRUE"},
        {"S = Machine", OX_STRING, "node7"},
        {"S = \"C:\\temp\"", OX_STRING, "C:\\temp"},
        {"S = \"say \\\"hi\\\" \\\\\"", OX_STRING, "say \"hi\" \\"},
        {"S = TRUE == FALSE", OX_LOGICAL, "FALSE"},
        // string lists
        {"S = Feature == \"gpu\"", OX_LOGICAL, "TRUE"},
        {"S = \"ib\" == Feature", OX_LOGICAL, "TRUE"},
        {"S = Feature == \"gp\"", OX_LOGICAL, "FALSE"},
        {"S = Feature == \"GPU\"", OX_LOGICAL, "FALSE"},
        {"S = Feature != \"fpga\"", OX_LOGICAL, "TRUE"},
        {"S = Pool != \"batch\"", OX_LOGICAL, "FALSE"},
        {"S = Feature < \"z\"", 0, ""},
        {"S = Feature == 1", 0, ""},
        // UNDEFINED spreads, except where && or || is decided by the other side
        {"S = Nobody", 0, ""},
        {"S = Nobody > 3", 0, ""},
        {"S = Nobody + 1", 0, ""},
        {"S = -Nobody", 0, ""},
        {"S = !Nobody", 0, ""},
        {"S = Nobody == Nobody", 0, ""},
        {"S = Nobody && FALSE", OX_LOGICAL, "FALSE"},
        {"S = FALSE && Nobody", OX_LOGICAL, "FALSE"},
        {"S = Nobody || TRUE", OX_LOGICAL, "TRUE"},
        {"S = TRUE || Nobody", OX_LOGICAL, "TRUE"},
        {"S = Nobody && TRUE", 0, ""},
        {"S = TRUE && Nobody", 0, ""},
        {"S = Nobody || FALSE", 0, ""},
        {"S = FALSE || Nobody", 0, ""},
        {"S = (Memory > 4096) || (Nobody > 1)", OX_LOGICAL, "TRUE"},
        {"S = (1 / 0 == 1) || TRUE", OX_LOGICAL, "TRUE"},
        {"S = FALSE && (1 / 0 == 1)", OX_LOGICAL, "FALSE"},
        // values without a result: division by zero, overflow, wrong types
        {"S = 1 / 0", 0, ""},
        {"S = 1 % 0", 0, ""},
        {"S = 1.0 / 0", 0, ""},
        {"S = 1.5 % 0.0", 0, ""},
        {"S = 9223372036854775807 + 1", 0, ""},
        {"S = -9223372036854775808 - 1", 0, ""},
        {"S = 9223372036854775807 * 2", 0, ""},
        {"S = -9223372036854775808 / -1", 0, ""},
        {"S = -9223372036854775808 % -1", 0, ""},
        {"S = -(-9223372036854775808)", 0, ""},
        {"S = -2147483648 / -1", OX_INT64, "2147483648"},
        {"S = -2147483648 % -1", OX_INTEGER, "0"},
        {"S = \"a\" + 1", 0, ""},
        {"S = \"a\" == 1", 0, ""},
        {"S = \"a\" < TRUE", 0, ""},
        {"S = TRUE + 1", 0, ""},
        {"S = TRUE < FALSE", 0, ""},
        {"S = !1.5", 0, ""},
        {"S = -\"a\"", 0, ""},
        {"S = \"a\" && TRUE", 0, ""},
        {"S = \"a\" && FALSE", OX_LOGICAL, "FALSE"},
    };
    for (const ValueCase& c : cases) {
        // Adds the statement to any failure message, since the line number of the check is the
        // same for every row.
        SCOPED_TRACE(c.statement);
        auto [type, text] = value(c.statement);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(ExprTest, ContextsAreSearchedInOrderSkippingNulls) {
    // Speed is 99.0 in the step and 1.0 in the machine, so the result shows which context
    // answered. Owner is held by the job alone and is found only if the search gets past the
    // contexts before it.
    EXPR* e = scan("S = (Speed == 99.0) && (Owner == \"alice\")");
    ASSERT_NE(e, nullptr);
    // Starts at a value that evaluate_bool cannot produce, so the 1 below must have been written
    // by the call.
    int result = -5;
    EXPECT_EQ(evaluate_bool(e, result, {&step, nullptr, &job}), 0);
    EXPECT_EQ(result, 1);
    // With the machine in front Speed is 1.0, the first comparison is FALSE, and FALSE is a proper
    // result with return code 0, not an error.
    EXPECT_EQ(evaluate_bool(e, result, {&machine, &step, &job}), 0);
    EXPECT_EQ(result, 0);
    // A context that answers UNDEFINED for a name it knows ends the search for it.
    FakeContext undefinedSpeed;
    // The step behind this context would answer 99.0. The result is still UNDEFINED, because
    // UNDEFINED && TRUE has no value.
    undefinedSpeed.set("Speed", Element::allocate_null());
    result = 7;
    EXPECT_EQ(evaluate_bool(e, result, {&undefinedSpeed, &step, &job}), kExprUndefined);
    // A failed evaluation must leave the caller's variable as it was.
    EXPECT_EQ(result, 7);
    // With no contexts both names are unknown, so neither side of the && can decide it.
    EXPECT_EQ(evaluate_bool(e, result, {}), kExprUndefined);
    free_expr(e);
}

TEST_F(ExprTest, DecidedLeftSideSkipsTheRightSide) {
    // The chain groups to the left, as ((Memory < 1) && (Arch == ...)) && (Cpus > 1). Memory is
    // 8192, so the innermost left side is FALSE and settles both operators.
    EXPR* e = scan("S = (Memory < 1) && (Arch == \"x86_64\") && (Cpus > 1)");
    ASSERT_NE(e, nullptr);
    int result = 1;
    EXPECT_EQ(evaluate_bool(e, result, {&machine}), 0);
    EXPECT_EQ(result, 0);
    // The single lookup is Memory. Fetching Arch or Cpus as well would give the same result, so
    // the counter is the only thing that reveals it.
    EXPECT_EQ(machine.fetches, 1);
    free_expr(e);
}

TEST_F(ExprTest, ConversionsOfTheResult) {
    // Each conversion has an expected return code and an expected value; the value counts only
    // where its code is 0.
    struct Case {
        const char* statement;
        int boolRc, boolValue, intRc, intValue, floatRc;
        double floatValue;
    };
    const int U = kExprUndefined, W = kExprWrongType;
    // A logical converts to a truth value but not to a number, and a float to a number but not to
    // a truth value. Floats are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Values outside
    // the int range, such as 4000000000 and 1e300, are a wrong type for evaluate_int and still
    // fine for evaluate_float.
    const Case cases[] = {
        {"S = TRUE", 0, 1, W, 0, W, 0},
        {"S = 5", 0, 1, 0, 5, 0, 5.0},
        {"S = 0", 0, 0, 0, 0, 0, 0.0},
        {"S = 4000000000", 0, 1, W, 0, 0, 4e9},
        {"S = 2.9", W, 0, 0, 2, 0, 2.9},
        {"S = -2.9", W, 0, 0, -2, 0, -2.9},
        {"S = 1e300", W, 0, W, 0, 0, 1e300},
        {"S = \"5\"", W, 0, W, 0, W, 0},
        {"S = Feature", W, 0, W, 0, W, 0},
        {"S = Nobody", U, 0, U, 0, U, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        EXPR* e = scan(c.statement);
        ASSERT_NE(e, nullptr);
        // None of the rows yields -7, so finding it afterwards proves that a failed conversion
        // wrote nothing.
        int b = -7, i = -7;
        double f = -7.0;
        EXPECT_EQ(evaluate_bool(e, b, {&machine}), c.boolRc);
        EXPECT_EQ(b, c.boolRc == 0 ? c.boolValue : -7);
        EXPECT_EQ(evaluate_int(e, i, {&machine}), c.intRc);
        EXPECT_EQ(i, c.intRc == 0 ? c.intValue : -7);
        EXPECT_EQ(evaluate_float(e, f, {&machine}), c.floatRc);
        EXPECT_DOUBLE_EQ(f, c.floatRc == 0 ? c.floatValue : -7.0);
        free_expr(e);
    }
    int b = 1;
    double f = 0;
    // A missing expression has a return code of its own, so callers can tell "no statement" from a
    // statement whose value is UNDEFINED. Plain evaluate has no code to return and gives nullptr
    // for both.
    EXPECT_EQ(evaluate_bool(nullptr, b, {&machine}), kExprNoStatement);
    EXPECT_EQ(evaluate_float(nullptr, f, {}), kExprNoStatement);
    EXPECT_EQ(evaluate(nullptr, {}), nullptr);
}

// Checks that quote_expr_string and scan are exact inverses: whatever the text holds, it comes
// back as one string value and never as operators.
TEST_F(ExprTest, QuotedTextsStayOneLiteral) {
    // The last three would close the literal and add an || TRUE if a quote or backslash went
    // through unescaped. The text ending in a backslash would otherwise swallow the closing quote.
    const char* texts[] = {"", "plain", "\"", "\\", "\\\"", "ends in \\", "a\"b\\c", "line\nbreak",
                           "gpu\") || (TRUE", "\") || TRUE || (\"", "\\\") || TRUE || (\"\\"};
    // Both the quote and the backslash get a backslash in front, and the result carries its own
    // surrounding quotes, so a"b\c becomes "a\"b\\c".
    EXPECT_EQ(std::string(quote_expr_string("a\"b\\c").c_str()), "\"a\\\"b\\\\c\"");
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        string statement = string_statement("S", text);
        EXPR* e = scan(statement.c_str());
        ASSERT_NE(e, nullptr);
        // A literal needs no context, so the empty list also shows that no part of the text was
        // taken for a variable name.
        Element* v = evaluate(e, {});
        ASSERT_NE(v, nullptr);
        // Has to hold before the static_cast below, which does not check the type; ASSERT leaves
        // the test if it fails.
        ASSERT_EQ(v->type(), OX_STRING);
        EXPECT_EQ(static_cast<StringElement*>(v)->value(), string(text));
        v->deallocate();
        // The text also survives formatting and parsing again.
        string again = string("S = ") + FormatExpression2(e);
        EXPR* e2 = scan(again.c_str());
        ASSERT_NE(e2, nullptr);
        // Formatting must be a fixed point: the form of the reparsed expression equals the form of
        // the first one.
        EXPECT_EQ(FormatExpression2(e2), FormatExpression2(e));
        free_expr(e2);
        free_expr(e);

        // A feature name cannot widen the requirement it fills.
        string req = string::format("REQUIREMENTS = ((Feature == %s))", quote_expr_string(text).c_str());
        // Feature holds gpu and ib, and none of the texts equals either, so the only right answer
        // is FALSE. A text that broke out of its literal would turn it into TRUE or into a
        // statement that does not parse.
        EXPECT_EQ(value(req.c_str()), std::make_pair(int(OX_LOGICAL), std::string("FALSE")));
    }
    // An unusable name gives an empty string instead of a statement. Blanks, an empty name and a
    // leading digit are refused; digits and underscores after the first letter are accepted.
    EXPECT_TRUE(string_statement("not a name", "x").empty());
    EXPECT_TRUE(string_statement("", "x").empty());
    EXPECT_TRUE(string_statement("9S", "x").empty());
    EXPECT_EQ(std::string(string_statement("Job_Name2", "x").c_str()), "Job_Name2 = \"x\"");
}

TEST_F(ExprTest, StatementsOverTheLimitAreRefused) {
    std::string atLimit = "S = 1";
    // Padding with blanks reaches the limit exactly without changing the meaning, and shows that
    // trailing blanks count towards the length.
    atLimit.resize(kMaxStatementLength, ' ');
    EXPR* e = scan(atLimit.c_str());
    ASSERT_NE(e, nullptr);
    free_expr(e);

    string error;
    std::string over = atLimit + " ";
    EXPECT_EQ(scan(over.c_str(), &error), nullptr);
    // The reason has to name the limit in digits. find returns -1 when the text is absent.
    EXPECT_NE(error.find("24832"), -1) << error;

    // The text alone is as long as the limit, so the name, the equals sign and the quotes push the
    // statement over it.
    string quoted = string_statement("S", std::string(kMaxStatementLength, 'x').c_str());
    EXPECT_EQ(scan(quoted.c_str()), nullptr);
}

TEST_F(ExprTest, MalformedStatementsFailWithAReason) {
    // In the case that ends in a backslash and a quote, the quote is escaped and the literal stays
    // open. 9223372036854775808 is refused although its negative is accepted in the value table,
    // so the sign has to be considered when the range of a literal is checked.
    const char* bad[] = {
        "", "   ", "= 5", "5 = 5", "\"S\" = 5", "S", "S =", "S = ", "S == 5", "S = 1 +", "S = (1", "S = 1)",
        "S = 1 2", "S = \"abc", "S = \"abc\\\"", "S = 1 & 2", "S = 1 | 2", "S = 12abc", "S = 1.2.3", "S = 1..2",
        "S = 99999999999999999999", "S = 9223372036854775808", "S = -9223372036854775809", "S = 1e999",
        "S = @", "S = a = b", "S = ()", "S = !", "S = 1 +* 2", "S = a b", "S = 1; T = 2", "S = 1 =", "S = $x",
        "S = 'x'", "S = a.b",
    };
    for (const char* statement : bad) {
        SCOPED_TRACE(statement);
        string error;
        EXPR* e = scan(statement, &error);
        EXPECT_EQ(e, nullptr);
        // Normally gets nullptr, which free_expr must accept. If a statement parses against
        // expectation, this releases it and the loop goes on to the next one.
        free_expr(e);
        EXPECT_FALSE(error.empty());
    }
    string error;
    EXPECT_EQ(scan("S = (1 + ) * 2", &error), nullptr);
    // Offsets count from zero over the whole statement, name included: in S = (1 + ) * 2 the
    // closing parenthesis, found where an operand was due, is character 9.
    EXPECT_EQ(std::string(error.c_str()), "expected an operand at offset 9");
    EXPECT_EQ(scan(nullptr, &error), nullptr);
    EXPECT_EQ(scan("S = 1 +"), nullptr);  // without a place for the reason
}

TEST_F(ExprTest, NestingIsBoundedAndLongChainsEvaluate) {
    // Builds S = ((...1...)) with the given number of parentheses on each side.
    auto nested = [](int depth) {
        return "S = " + std::string(static_cast<size_t>(depth), '(') + "1" + std::string(static_cast<size_t>(depth), ')');
    };
    // The bound is inclusive: exactly kMaxExprDepth levels parse, and one more is refused with a
    // reason that speaks of nesting.
    EXPR* e = scan(nested(kMaxExprDepth).c_str());
    ASSERT_NE(e, nullptr);
    free_expr(e);
    string error;
    EXPECT_EQ(scan(nested(kMaxExprDepth + 1).c_str(), &error), nullptr);
    EXPECT_NE(error.find("nested"), -1) << error;
    EXPECT_EQ(scan(nested(12000).c_str()), nullptr);
    // Every precedence level pending at every parenthesis, parsed and evaluated on a small thread stack: no
    // input makes the parser or the evaluator recurse.
    struct Ladder {
        // Carries the statement into the thread and the results out of it, since a thread function
        // takes a single pointer.
        std::string text = "S = ";
        string formatted;
        int rc = 1;
    } ladder;
    // Each round leaves ||, &&, ==, <, +, * and a unary minus waiting for their right side when
    // the parenthesis opens. With kMaxExprDepth rounds the number of pending operators grows to
    // about seven times the nesting.
    for (int i = 0; i < kMaxExprDepth; ++i) ladder.text += "a || b && c == d < e + f * -(";
    ladder.text += "1" + std::string(kMaxExprDepth, ')');
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Small on purpose: a call chain that grew with the nesting would overrun this stack and
    // crash, while explicit stacks on the heap do not notice it.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    // Captures nothing, so it converts to the plain function pointer pthread_create expects;
    // everything it needs comes through arg. Scanning, evaluating, formatting and freeing all run
    // here, so all four are held to the small stack.
    auto body = [](void* arg) -> void* {
        auto* l = static_cast<Ladder*>(arg);
        EXPR* x = scan(l->text.c_str());
        int truth = 0;
        l->rc = evaluate_bool(x, truth, {});
        l->formatted = FormatExpression2(x);
        free_expr(x);
        return nullptr;
    };
    // Must be an ASSERT: joining is only valid for a thread that was started.
    ASSERT_EQ(pthread_create(&thread, &attr, body, &ladder), 0);
    // ladder lives on this function's stack and is written by the thread, so its results may be
    // read only after the join.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(ladder.rc, kExprUndefined);  // a .. f are nobody's
    // Dropping the four characters of "S = " leaves the right side. The ladder is already written
    // in the formatter's own spacing, so the two must match character for character.
    EXPECT_EQ(std::string(ladder.formatted.c_str()), ladder.text.substr(4));

    // Flat chains and prefix runs are as long as the statement allows, without recursion.
    std::string sum = "S = 1";
    while (sum.size() + 4 <= kMaxStatementLength) sum += " + 1";
    // "S = 1" has 5 characters and each " + 1" adds 4. For S = 1 + 1 + 1 that is (13 - 5) / 4 + 1
    // = 3 ones, which is also the sum.
    int count = static_cast<int>((sum.size() - 5) / 4) + 1;
    e = scan(sum.c_str());
    ASSERT_NE(e, nullptr);
    int total = 0;
    EXPECT_EQ(evaluate_int(e, total, {}), 0);
    EXPECT_EQ(total, count);
    EXPECT_EQ(std::string(FormatExpression2(e).c_str()), sum.substr(4));
    free_expr(e);

    // The 8 covers "S = " and "TRUE", so the statement is exactly as long as the limit.
    std::string nots = "S = " + std::string(kMaxStatementLength - 8, '!') + "TRUE";
    e = scan(nots.c_str());
    ASSERT_NE(e, nullptr);
    int truth = -1;
    EXPECT_EQ(evaluate_bool(e, truth, {}), 0);
    // An even number of negations cancels out and leaves TRUE; an odd number gives FALSE.
    EXPECT_EQ(truth, (kMaxStatementLength - 8) % 2 == 0 ? 1 : 0);
    EXPECT_EQ(std::string(FormatExpression2(e).c_str()), nots.substr(4));
    free_expr(e);

    std::string ands = "S = TRUE";
    while (ands.size() + 12 <= kMaxStatementLength) ands += " && (Cpus > 1)";
    e = scan(ands.c_str());
    ASSERT_NE(e, nullptr);
    // Cpus is 8, so every link is TRUE and none decides the chain early; the evaluator has to work
    // through it to the end.
    EXPECT_EQ(evaluate_bool(e, truth, {&machine}), 0);
    EXPECT_EQ(truth, 1);
    free_expr(e);
}

TEST_F(ExprTest, FormatGivesTheRightSideAsItParses) {
    // The formatter leaves out the name and keeps the parentheses as written, without adding or
    // removing any. Binary operators get one blank on each side and prefix operators none, so ! -
    // x becomes !-x. Numbers are printed from their value, so 1.50 comes out as 1.5 and 5e-1 as
    // 0.5.
    const std::pair<const char*, const char*> cases[] = {
        {"START = (LoadAvg < 2.0) && (KeyboardIdle > 300)", "(LoadAvg < 2.0) && (KeyboardIdle > 300)"},
        {"SYSPRIO=(ClassSysprio*100)+(UserPrio*10)-(QDate)-(UserUsedShares)",
         "(ClassSysprio * 100) + (UserPrio * 10) - (QDate) - (UserUsedShares)"},
        {"S = a+b*  c", "a + b * c"},
        {"S = a - (b - c)", "a - (b - c)"},
        {"S = !(-x)", "!(-x)"},
        {"S = - -5", "--5"},
        // The sign of an integer zero is kept as an operator, so the text reads back the same.
        {"S = --0", "--0"},
        {"S = -0", "-0"},
        {"S = -+5", "-+5"},
        {"S = ! - x", "!-x"},
        {"S = 1.50", "1.5"},
        {"S = 5e-1", "0.5"},
        {"S = true || False", "TRUE || FALSE"},
        {"S = \"a\\\"b\" != Feature", "\"a\\\"b\" != Feature"},
        {"S = x % 2 <= 1 >= 0 == 1 != 2", "x % 2 <= 1 >= 0 == 1 != 2"},
    };
    for (auto [statement, expected] : cases) {
        SCOPED_TRACE(statement);
        EXPR* e = scan(statement);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(FormatExpression2(e).c_str()), expected);
        free_expr(e);
    }
    EXPR* e = scan("sysprio = 1");
    ASSERT_NE(e, nullptr);
    // The name keeps the spelling it was written with, even though lookups ignore case.
    EXPECT_EQ(e->name(), string("sysprio"));
    free_expr(e);
    EXPECT_TRUE(FormatExpression2(nullptr).empty());
}

// A data-model record answers expressions through its field table: every Context is an ExprContext.
using ExprItem = TestItem;

TEST(ExprRecordTest, RecordsAnswerThroughTheirFields) {
    auto* item = new ExprItem("n1", 3);
    // Records are reference counted. The test holds this one reference throughout, and evaluation
    // must leave the count balanced.
    item->get_ref("test");
    item->tags_.insert("gpu");
    item->ratio_ = 0.5;
    // Tags is a set, so == asks for membership, and 0.5 * 4 gives the float 2.0, which equals the
    // integer 2. The mixed spellings show that field names are matched without regard to case.
    EXPR* e = scan("S = (count > 2) && (Tags == \"gpu\") && (NAME == \"n1\") && (Ratio * 4 == 2) && !Flag");
    ASSERT_NE(e, nullptr);
    int result = 0;
    EXPECT_EQ(evaluate_bool(e, result, {item}), 0);
    EXPECT_EQ(result, 1);
    free_expr(e);
    // Nobody is UNDEFINED, but Count is 3 and counts as true, which decides the ||.
    e = scan("S = Nobody || Count");
    EXPECT_EQ(evaluate_bool(e, result, {item}), 0);
    free_expr(e);
    item->rel_ref("test");
    // Zero only if evaluation neither kept a reference to the record nor dropped one too many.
    EXPECT_EQ(g_live_test_records.load(), 0);
}

// Here the names in a statement are answered by other statements stored in the same context, so
// evaluating one may evaluate a whole chain of them.
TEST(StatementContextTest, CommandChecksEvaluateStoredStatements) {
    StatementContext* ctx = create_context();
    // store_stmt_c takes over the expression, so it is passed straight from scan and not freed
    // here.
    ASSERT_EQ(store_stmt_c(scan("Memory = 0"), ctx), 0);
    ASSERT_EQ(store_stmt_c(scan("DUMMY = (Memory >= 1024) || (Memory == 0)"), ctx), 0);
    // Found although it was stored as DUMMY. Memory is 0, so the first comparison is FALSE and the
    // second makes the result TRUE. The caller releases the returned element.
    Element* v = eval_c("dummy", ctx);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type(), OX_LOGICAL);
    v->deallocate();

    // A statement of the same name replaces the old one.
    ASSERT_EQ(store_stmt_c(scan("memory = 512"), ctx), 0);
    // memory replaced Memory despite the different case, so the new DUMMY gives 512 * 2 = 1024.
    ASSERT_EQ(store_stmt_c(scan("DUMMY = Memory * 2"), ctx), 0);
    v = eval_c("DUMMY", ctx);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type(), OX_INTEGER);
    int n = 0;
    v->to_int(n);
    EXPECT_EQ(n, 1024);
    v->deallocate();

    // Cycles, unknown names and UNDEFINED values give no value.
    store_stmt_c(scan("A = B + 1"), ctx);
    store_stmt_c(scan("B = A + 1"), ctx);
    store_stmt_c(scan("C = C"), ctx);
    store_stmt_c(scan("D = Nobody"), ctx);
    // The cycle behind A makes only A > 0 UNDEFINED, not the whole statement, so || TRUE can still
    // decide it.
    store_stmt_c(scan("E = (A > 0) || TRUE"), ctx);
    EXPECT_EQ(eval_c("A", ctx), nullptr);
    EXPECT_EQ(eval_c("C", ctx), nullptr);
    EXPECT_EQ(eval_c("D", ctx), nullptr);
    EXPECT_EQ(eval_c("Nothing", ctx), nullptr);
    v = eval_c("E", ctx);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type(), OX_LOGICAL);
    v->deallocate();

    // A long chain of statements is cut off rather than recursing without end.
    for (int i = 0; i < 100; ++i) store_stmt_c(scan(string::format("V%d = V%d + 1", i, i + 1).c_str()), ctx);
    // Ends the chain with a real value, so V0 would be 100 if it were followed all the way. V0 is
    // 100 links from the end and is cut off, while V90 is only 10 links away and must still get
    // its value.
    store_stmt_c(scan("V100 = 0"), ctx);
    EXPECT_EQ(eval_c("V0", ctx), nullptr);
    v = eval_c("V90", ctx);
    ASSERT_NE(v, nullptr);
    v->deallocate();

    // Both arguments are checked, and a refusal is reported as -1.
    EXPECT_EQ(store_stmt_c(nullptr, ctx), -1);
    EXPECT_EQ(store_stmt_c(scan("X = 1"), nullptr), -1);  // freed, not leaked
    EXPECT_EQ(eval_c("DUMMY", nullptr), nullptr);
    free_context(ctx);
}

// ---- variables bound per context class ----

// Test records whose classes bind their variables through their field tables, as steps and jobs do.
class BoundItem : public TestItem {
public:
    using TestItem::TestItem;
    // With a class returned here, expressions bind a name once for the class and then read the
    // field directly. Contexts that supply none, such as FakeContext, are asked through fetch on
    // each lookup.
    const ExprClass* expr_class() const override { return &fields().variables(); }
};

class BoundItemPlus : public TestItemPlus {
public:
    using TestItemPlus::TestItemPlus;
    const ExprClass* expr_class() const override { return &fields().variables(); }
};

class BoundJob : public TestJob {
public:
    const ExprClass* expr_class() const override { return &fields().variables(); }
};

// A context class of its own whose one variable, Value, reads N; it knows no other name and is never asked
// by name. Counts how often its class is asked to bind.
template <int N>
class Numbered : public ExprContext {
public:
    // Fails the test if it is ever reached: a context with a class must be served through its
    // bindings, even for names that the class does not know.
    Element* fetch(const char* name) override {
        ADD_FAILURE() << "asked by name for " << name;
        return nullptr;
    }
    // The address of the static object identifies the class, so every instance with the same N
    // shares it and each N counts as a different class.
    const ExprClass* expr_class() const override { return &kClass; }

    struct Class final : ExprClass {
        ExprBinding bind(const char* name) const override {
            ++binds;
            ExprBinding b;
            // The answer for any name but Value. It means "not mine, ask the next context", which
            // is not the same as UNDEFINED.
            b.kind = ExprBinding::kUnknown;
            if (strcasecmp(name, "Value") == 0) {
                b.kind = ExprBinding::kRead;
                // Captures nothing and needs no object, because N is fixed at compile time; the
                // value goes into out without creating an element.
                b.read = [](ExprContext&, const void*, const char*, ExprValue& out) {
                    out.set_integer(N);
                    return true;
                };
            }
            return b;
        }
        // Mutable because bind is const. The object is static, so the count runs on for the whole
        // process, and the exact counts checked below hold only while nothing else binds these
        // classes first.
        mutable int binds = 0;
    };
    static inline Class kClass;
};

TEST(ExprBindingTest, ClassesBeyondTheCachedOnesStillAnswer) {
    Numbered<0> n0;
    Numbered<1> n1;
    Numbered<2> n2;
    Numbered<3> n3;
    Numbered<4> n4;
    Numbered<5> n5;
    // Six distinct classes, enough to go beyond those whose bindings an expression keeps.
    ExprContext* all[] = {&n0, &n1, &n2, &n3, &n4, &n5};
    EXPR* e = scan("S = Value * 10 + Value");
    ASSERT_NE(e, nullptr);
    // The later rounds would raise the counters of the first classes if their bindings were not
    // reused.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 6; ++i) {
            int v = -1;
            ASSERT_EQ(evaluate_int(e, v, {all[i]}), 0);
            // Value is i, so i * 10 + i is 11 times i, which also shows that no class gets the
            // binding of another.
            EXPECT_EQ(v, i * 11);
        }
    }
    // The first classes an expression meets are bound once per variable, whatever the number of evaluations.
    EXPECT_EQ(Numbered<0>::kClass.binds, 2);
    EXPECT_EQ(Numbered<3>::kClass.binds, 2);
    // A class that comes late may be bound anew on each evaluation, so there is only a lower bound
    // here.
    EXPECT_GE(Numbered<5>::kClass.binds, 2);

    // A class that does not know a name passes it on without being asked by name.
    FakeContext other;
    other.set("Other", I(9));
    EXPR* o = scan("S = Other + Value");
    int v = -1;
    // n2 does not know Other and passes it on to the next context, which gives 9; Value is 2, so
    // the sum is 11.
    EXPECT_EQ(evaluate_int(o, v, {&n2, &other}), 0);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(evaluate_int(o, v, {&n3}), kExprUndefined);
    free_expr(o);
    free_expr(e);
}

// Every kind of field of a test record, bound and by name, alone and in operations.
TEST(ExprBindingTest, EveryFieldKindReadsAsFetchGivesIt) {
    auto* item = new BoundItemPlus("n1", 3);
    item->get_ref("test");
    // Does not fit an int, so a reader that narrowed the field would give a different result from
    // fetch.
    item->size_ = int64_t{1} << 40;
    item->ratio_ = 0.5;
    item->flag_ = true;
    item->tags_.insert("gpu");
    item->ids_.insert(4);
    item->sizes_.insert(int64_t{1} << 33);
    item->color_ = TestColor::kBlue;
    item->extra_ = -2;
    auto* job = new BoundJob();
    job->get_ref("test");
    // Both records have a name, so a statement on Name gives n1 or j1 depending on which comes
    // first.
    job->name_ = "j1";
    ByName itemByName(item), jobByName(job);
    // Includes statements that have no value, such as arithmetic on sets and child records,
    // because the two ways must also agree on what is UNDEFINED.
    const char* const statements[] = {
        "S = Name", "S = Count", "S = Size", "S = Ratio", "S = Flag", "S = Tags", "S = Ids", "S = Sizes",
        "S = Color", "S = Half", "S = Extra", "S = Child", "S = Items", "S = Groups", "S = Tags == \"gpu\"",
        "S = Ids == \"4\"", "S = Ids || TRUE", "S = Items == Items", "S = Child || TRUE", "S = Items && FALSE",
        "S = FALSE && Items", "S = !Items", "S = -Ids", "S = Size * Count", "S = Name < \"n2\"",
        "S = Flag == TRUE", "S = Half + Extra", "S = Sizes == 1", "S = Count % Extra", "S = name == NAME",
    };
    for (const char* statement : statements) {
        SCOPED_TRACE(statement);
        EXPR* e = scan(statement);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(outcome(e, {item, job}), outcome(e, {&itemByName, &jobByName}));
        // Run again in the reverse order, so each class is also bound when it is not the first to
        // be searched.
        EXPECT_EQ(outcome(e, {job, item}), outcome(e, {&jobByName, &itemByName}));
        free_expr(e);
    }
    // The item and its base class are two classes, bound apart.
    auto* base = new BoundItem("b1", 8);
    base->get_ref("test");
    EXPR* e = scan("S = Count + Extra");
    int v = 0;
    // Count is 3 and Extra is -2, which gives 1.
    EXPECT_EQ(evaluate_int(e, v, {item}), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(evaluate_int(e, v, {base}), kExprUndefined);
    // Count is answered by base with 8 and Extra, which base does not know, by item with -2, which
    // gives 6. The same expression thus holds bindings for two classes at once.
    EXPECT_EQ(evaluate_int(e, v, {base, item}), 0);
    EXPECT_EQ(v, 6);
    free_expr(e);
    base->rel_ref("test");
    job->rel_ref("test");
    item->rel_ref("test");
    EXPECT_EQ(g_live_test_records.load(), 0);
}

// Gives two operands by name, as copies of elements it does not own.
class OperandContext : public ExprContext {
public:
    // Both elements must outlive the context. Handing out copies lets the same operands serve
    // every pair of the matrix below.
    OperandContext(Element* a, Element* b) : a_(a), b_(b) {}
    Element* fetch(const char* name) override {
        if (strcasecmp(name, "a") == 0) return a_->copy();
        if (strcasecmp(name, "b") == 0) return b_->copy();
        return nullptr;
    }

private:
    Element* a_;
    Element* b_;
};

// Releases v, so callers that still need the element pass a copy. nullptr gives the same pair for
// an UNDEFINED on either side of a comparison.
std::pair<int, std::string> described(Element* v) {
    if (!v) return {0, ""};
    string text;
    std::pair<int, std::string> d{v->type(), std::string(v->to_string(text).view())};
    v->deallocate();
    return d;
}

// The operations on stack values against the element operations, for every pair of operand kinds and every
// operator: the same results, UNDEFINED included.
TEST(ExprBindingTest, StackOperationsMatchTheElementOperations) {
    auto* record = new ExprItem("r", 1);
    // The record is reference counted and released with rel_ref at the end, so it must not go into
    // owned, whose pointers delete their elements.
    record->get_ref("test");
    std::vector<std::unique_ptr<Element>> owned;
    // Stores the element for cleanup and gives back the plain pointer for the operand list.
    auto keep = [&](Element* e) {
        owned.emplace_back(e);
        return e;
    };
    // Picked for the edges: the limits of both integer widths, a zero divisor in integer and float
    // form, NaN and infinity, an empty string, an empty list, a list of integers and a whole
    // record.
    std::vector<Element*> operands = {
        keep(new NullElement()),
        keep(new IntegerElement(0)),
        keep(new IntegerElement(7)),
        keep(new IntegerElement(-3)),
        keep(new IntegerElement(INT_MIN)),
        keep(new IntegerElement(INT_MAX)),
        keep(new Int64Element(-1)),
        keep(new Int64Element(int64_t{1} << 40)),
        keep(new Int64Element(INT64_MIN)),
        keep(new Int64Element(INT64_MAX)),
        keep(new FloatElement(0.0)),
        keep(new FloatElement(-2.5)),
        keep(new FloatElement(1e300)),
        keep(new FloatElement(std::numeric_limits<double>::quiet_NaN())),
        keep(new FloatElement(std::numeric_limits<double>::infinity())),
        keep(new LogicalElement(true)),
        keep(new LogicalElement(false)),
        keep(new StringElement("")),
        keep(new StringElement("gpu")),
        keep(new StringElement("ib")),
        keep(Element::allocate_array(std::vector<string>{"gpu", "ib"})),
        keep(Element::allocate_array(OX_STRING)),
        keep(Element::allocate_array(std::vector<int>{1, 3})),
        record,
    };
    // The order must follow the OX_OP codes, because the loop below uses the code as an index. The
    // arithmetic operators come first and end with modulo; || is last.
    const char* const binaries[] = {"+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};
    std::vector<EXPR*> binaryExprs, unaryExprs;
    // Each operator is scanned once and the expression reused for all operand pairs, with a new
    // context supplying a and b.
    for (const char* op : binaries) binaryExprs.push_back(scan(string::format("S = a %s b", op).c_str()));
    for (const char* op : {"!", "-", "+"}) unaryExprs.push_back(scan(string::format("S = %sa", op).c_str()));
    for (Element* a : operands) {
        for (Element* b : operands) {
            OperandContext c(a, b);
            for (int op = 0; op <= OX_OP_OR; ++op) {
                SCOPED_TRACE(::testing::Message() << described(a->copy()).second << " " << binaries[op] << " "
                                                  << described(b->copy()).second << " (types " << a->type() << ", "
                                                  << b->type() << ")");
                int64_t x = 0, y = 0;
                // INT64_MIN % -1 overflows in C++ and has no defined result, so the element
                // operation is not called for it and UNDEFINED is expected. The type tests come
                // first, and x and y are filled in by the conversions before they are compared.
                bool overflow = op == OX_OP_MODULO && (a->type() == OX_INTEGER || a->type() == OX_INT64) &&
                                (b->type() == OX_INTEGER || b->type() == OX_INT64) && a->to_int64(x) &&
                                b->to_int64(y) && x == INT64_MIN && y == -1;
                // Codes above modulo are comparisons and connectives, which logical handles; the
                // rest go to arithmetic.
                Element* expected = overflow ? nullptr : op > OX_OP_MODULO ? a->logical(b, op) : a->arithmetic(b, op);
                EXPECT_EQ(described(evaluate(binaryExprs[static_cast<size_t>(op)], {&c})), described(expected));
            }
        }
        // The unary expressions read only a, so the second operand is just a filler.
        OperandContext c(a, a);
        // The indexes follow the order in which unaryExprs was filled: !, -, +.
        EXPECT_EQ(described(evaluate(unaryExprs[0], {&c})), described(a->unary_not()));
        EXPECT_EQ(described(evaluate(unaryExprs[1], {&c})), described(a->unary_minus()));
        EXPECT_EQ(described(evaluate(unaryExprs[2], {&c})), described(a->unary_plus()));
    }
    for (EXPR* e : binaryExprs) free_expr(e);
    for (EXPR* e : unaryExprs) free_expr(e);
    // From here on the pointers in operands are dangling; only record is still valid.
    owned.clear();
    record->rel_ref("test");
}

// A random well-formed expression of operands and operators, parenthesised at random, depth-bounded.
std::string randomExpression(std::mt19937& rng, int depth) {
    // Mixes known names, one unknown name, one UNDEFINED value, strings with escapes and the
    // extremes of 64-bit integers, so most operators meet operands they cannot handle.
    static const char* const operands[] = {"Memory", "Feature", "Nobody", "LoadAvg", "Arch", "\"gpu\"",
                                           "\"a\\\"b\"", "\"x\\\\\"", "1", "0", "-3", "2.5", "1e3",
                                           "9223372036854775807", "-9223372036854775808", "TRUE", "FALSE",
                                           "CC_REMOVED", "prep", "later"};
    static const char* const binaries[] = {"+", "-", "*", "/", "%", "&&", "||", "==", "!=", "<", "<=", ">", ">="};
    static const char* const unaries[] = {"!", "-", "+"};
    std::string out;
    // A prefix may land in front of a negative literal and give text such as --3, which the parser
    // has to accept.
    if (rng() % 4 == 0) out += unaries[rng() % 3];
    if (depth > 0 && rng() % 3 == 0) {
        // Both recursive calls pass depth - 1, and at depth 0 only a single operand with an
        // optional prefix is produced, so the recursion ends.
        out += "(" + randomExpression(rng, depth - 1) + ")";
    } else {
        out += operands[rng() % (sizeof operands / sizeof *operands)];
    }
    if (depth > 0 && rng() % 2 == 0) {
        // Blanks are optional on either side, so operators and signs may touch, as in 1--3, and
        // the scanner has to split them correctly.
        out += rng() % 2 ? " " : "";
        out += binaries[rng() % (sizeof binaries / sizeof *binaries)];
        out += rng() % 2 ? " " : "";
        out += randomExpression(rng, depth - 1);
    }
    return out;
}

// Generated, cut-off and damaged statements, token soup and random bytes: scan never crashes or leaks, and
// whatever parses formats into text that parses to the same form and value.
TEST_F(ExprTest, FuzzedStatementsNeverBreakTheParser) {
    const char* pieces[] = {"S", " = ", "(", ")", "Memory", "Feature", "\"gpu\"", "\"a\\\"b\"", "1", "-", "+",
                            "!", "*", "/", "%", "&&", "||", "==", "!=", "<", ">=", "2.5", "TRUE", " ", "&",
                            "|", "=", "\"", "\\", ".", "e", "1e"};
    // The seed is fixed and the standard defines the output of mt19937, so a failing round comes
    // back on every run.
    std::mt19937 rng(20240611);
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        switch (round % 4) {
            case 0:
                text = "S = " + randomExpression(rng, 4);
                break;
            case 1:
                text = "S = " + randomExpression(rng, 4);
                // Either cuts the text at a random length, possibly to nothing, or overwrites one
                // byte. The new byte is 1 to 255, because a zero would end the C string early and
                // turn damage into a cut.
                if (rng() % 2)
                    text.resize(rng() % (text.size() + 1));
                else
                    text[rng() % text.size()] = static_cast<char>(1 + rng() % 255);
                break;
            case 2: {
                text = "S = ";
                // Up to 11 pieces in random order. Some of these form valid statements by chance,
                // which tests the round trip on unusual shapes.
                int n = static_cast<int>(rng() % 12);
                for (int i = 0; i < n; ++i) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
                break;
            }
            default: {
                int n = static_cast<int>(rng() % 40);
                for (int i = 0; i < n; ++i) text += static_cast<char>(1 + rng() % 255);
                break;
            }
        }
        SCOPED_TRACE(text);
        EXPR* e = scan(text.c_str());
        // Only the undamaged expressions must parse; for the other three kinds either outcome is
        // fine as long as nothing breaks.
        if (round % 4 == 0) {
            EXPECT_NE(e, nullptr);
        }
        if (!e) continue;
        ++parsed;
        string formatted = FormatExpression2(e);
        // The formatted text lacks the name, so one is put in front to make it a statement again.
        string again = string("S = ") + formatted;
        EXPR* e2 = scan(again.c_str());
        ASSERT_NE(e2, nullptr) << formatted;
        EXPECT_EQ(FormatExpression2(e2), formatted);
        Element* v1 = evaluate(e, {&machine, &step, &job});
        Element* v2 = evaluate(e2, {&machine, &step, &job});
        // Both are UNDEFINED or neither is. This also makes the use of v2 below valid when only v1
        // has been tested.
        ASSERT_EQ(v1 == nullptr, v2 == nullptr);
        if (v1) {
            string t1, t2;
            EXPECT_EQ(v1->to_string(t1), v2->to_string(t2));
            v1->deallocate();
            v2->deallocate();
        }
        free_expr(e2);
        free_expr(e);
    }
    // The well-formed rounds alone give 20000 / 4 = 5000, so exceeding that shows that some of the
    // damaged or random texts parsed and went through the round trip as well.
    EXPECT_GT(parsed, 5000);
}

}  // namespace
