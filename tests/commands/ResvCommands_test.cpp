// The reservation commands as programs: the words each refuses (message, usage, exit status), what they
// send to a central manager that answers on its local socket, and how they end against one that does not
// serve reservation requests.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/QueryParms.h"
#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"
#include "machine/Reservation.h"
#include "net/AllCommands.h"
#include "net/ReservationParms.h"

namespace {

// Runs the reservation commands as programs against small servers that listen on the local sockets
// of a test directory. The servers decode each request, copy its fields into plain structs, and
// send back the answer the test has set. A test starts a server, runs commands, then checks their
// output and exit status and the requests kept. The servers' state is shared between the socket
// callback and the test, so both sides reach it under a mutex. This helper copies the project's
// string vectors, so that the results outlive the decoded records.
std::vector<std::string> words(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].view());
    return out;
}

// A central manager of the reservation requests on its local socket. Serving, it keeps each change,
// removal and bind record and answers with the code set, and answers a query with the reservations set;
// not serving, it reads each request and closes the connection unanswered, as a central manager that knows
// no such request.
class ReservationCentralManager {
  public:
    // The unused local records are there for the registration of their types, which decoding
    // needs. They must be constructed before the server, because a request may arrive as soon as
    // the socket exists.
    explicit ReservationCentralManager(const std::string& comm, bool serving) : serving_(serving) {
        OxChangeReservationParms c;
        OxRemoveReservationParms r;
        OxBindParms b;
        QueryParms q;
        Reservation res;
        server_ = std::make_unique<LocalSocketServer>(comm, "Oxbar_negotiator_stream",
                                                      [this](Socket& s) { answer(s); });
    }
    // The server goes first, so that no callback is using the list when its references are given
    // back. Each rel_ref pairs with the get_ref of add_reservation.
    ~ReservationCentralManager() {
        server_.reset();
        for (Reservation* r : answer_list_) r->rel_ref("test");
    }
    // The code stays in force for every later change, removal and bind until it is set again; it
    // starts as 0, which the commands take as success.
    void answer_with(int code) {
        std::lock_guard<std::mutex> l(mutex_);
        answer_ = code;
    }
    // Takes one reference.
    void add_reservation(Reservation* r) {
        std::lock_guard<std::mutex> l(mutex_);
        r->get_ref("test");
        answer_list_.push_back(r);
    }
    // codes, ints and texts run in parallel: index i in all three describes one change. The -1
    // defaults tell a field that was not sent from one sent as 0. A query fills in only the
    // command.
    struct Request {
        int command = 0;
        std::string id;
        std::vector<int> codes, ints;
        std::vector<std::string> texts, names;
        std::vector<std::string> ids, users, groups, hosts, partitions, steps;
        int64_t begin = -1, end = -1;
        int unbind = -1, method = -1;
    };
    // Returns a copy made under the lock, so a test can keep its snapshot while later commands add
    // more requests.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> l(mutex_);
        return requests_;
    }

  private:
    // Reads the header, then one record, and answers on the same stream. A header or record that
    // cannot be decoded ends the call with nothing kept and nothing answered.
    void answer(Socket& s) {
        OxStream st(std::make_unique<FdDescriptor>(s.fd()), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (!h.decode(st, &why)) return;
        if (!serving_) {
            st.skiprecord();  // read, then closed unanswered
            return;
        }
        Request r;
        r.command = h.command;
        // The stream creates the element from the type it reads, so its kind is known only
        // afterwards. The sub_type checks below must come before each static_cast.
        Element* e = nullptr;
        if (!st.route(e) || !e) return;
        if (e->sub_type() == OX_Type(kTypeChangeReservationParms)) {
            auto* p = static_cast<OxChangeReservationParms*>(e);
            r.id = std::string(p->reservation_id_.view());
            // One index is used for all three vectors, so this relies on the command sending them
            // with equal length.
            for (int i = 0; i < p->codes_.size(); ++i) {
                r.codes.push_back(p->codes_[i]);
                r.ints.push_back(p->ints_[i]);
                r.texts.emplace_back(p->texts_[i].view());
            }
            r.names = words(p->names_);
        } else if (e->sub_type() == OX_Type(kTypeRemoveReservationParms)) {
            auto* p = static_cast<OxRemoveReservationParms*>(e);
            r.ids = words(p->ids_);
            r.users = words(p->users_);
            r.groups = words(p->groups_);
            r.hosts = words(p->hosts_);
            r.partitions = words(p->base_partitions_);
            r.begin = p->begin_;
            r.end = p->end_;
        } else if (e->sub_type() == OX_Type(kTypeBindParms)) {
            auto* p = static_cast<OxBindParms*>(e);
            r.steps = words(p->steps_);
            r.id = std::string(p->reservation_id_.view());
            r.unbind = p->unbind_;
            r.method = p->binding_method_;
        }
        // From here on only the copies in r may be used, since the record they came from is given
        // up.
        Element::discard(e);
        // The rest of the incoming record is passed over before the stream turns round to encode
        // the answer.
        st.skiprecord();
        std::vector<Reservation*> list;
        int code = 0;
        {
            // The lock covers only the copying, not the socket writes. The request is stored
            // before the answer goes out, so a command that has received its answer is already
            // visible in requests(). The copied pointers stay valid because this object holds a
            // reference to each reservation.
            std::lock_guard<std::mutex> l(mutex_);
            requests_.push_back(r);
            code = answer_;
            list = answer_list_;
        }
        st.encode();
        // A query gets the whole list whatever it selected, and the code set is not used for it.
        // Any other command gets a single int.
        if (h.command == QUERY_RESERVATIONS) {
            write_reservation_answer(st, list);
        } else {
            st.route(code);
            st.endofrecord(TRUE);
        }
    }

    bool serving_;
    std::mutex mutex_;
    int answer_ = 0;
    std::vector<Reservation*> answer_list_;
    std::vector<Request> requests_;
    std::unique_ptr<LocalSocketServer> server_;  // made once the record types are registered
};

// A schedd of MakeReservation only, on its local socket: keeps each record and answers with the code set
// and the next reservation id.
class TestMakeSchedd {
  public:
    // Holds the fields of one request as they arrived, with the duration in seconds. As the
    // records are kept in order of arrival, made()[0] belongs to the first oxmkres run.
    struct Made {
        int64_t start = -1;
        int duration = 0, dataType = 0, nodes = 0, mode = 0;
        std::vector<std::string> hosts, users, groups;
        std::string recurrence, group;
        int64_t expiration = 0;
    };
    explicit TestMakeSchedd(const std::string& comm) {
        // Never read: it is built before the server so that its type is registered when the first
        // request is decoded.
        OxMakeReservationParms linked;
        server_ = std::make_unique<LocalSocketServer>(comm, "Oxbar_schedd_stream",
                                                      [this](Socket& s) { answer(s); });
    }
    void answer_with(int code) {
        std::lock_guard<std::mutex> l(mutex_);
        answer_ = code;
    }
    std::vector<Made> made() {
        std::lock_guard<std::mutex> l(mutex_);
        return made_;
    }

  private:
    // Only MAKE_RESERVATION is taken; any other command is dropped without an answer. The request
    // is the record followed by a separate string, and both must be read before the answer is
    // written.
    void answer(Socket& s) {
        OxStream st(std::make_unique<FdDescriptor>(s.fd()), XDR_DECODE);
        ConnectionHeader h;
        string why, jcf;
        if (!h.decode(st, &why) || h.command != MAKE_RESERVATION) return;
        Element* e = nullptr;
        // The checks run from left to right, so the type is looked at only for a non-null element,
        // and the string is read only after a record of the right type.
        if (!st.route(e) || !e || e->sub_type() != OX_Type(kTypeMakeReservationParms) || !st.route(jcf)) {
            Element::discard(e);
            return;
        }
        auto* p = static_cast<OxMakeReservationParms*>(e);
        Made m;
        m.start = p->start_time_;
        m.duration = p->duration_;
        m.dataType = p->data_type_;
        m.nodes = p->number_of_nodes_;
        m.mode = p->mode_;
        m.hosts = words(p->node_list_);
        m.users = words(p->users_);
        m.groups = words(p->groups_);
        m.recurrence = std::string(p->recurrence_.view());
        m.group = std::string(p->group_.view());
        m.expiration = p->expiration_;
        Element::discard(e);
        st.skiprecord();
        int code = 0;
        {
            // The request is kept even when the code set is a refusal, so made() lists attempts,
            // not only successes.
            std::lock_guard<std::mutex> l(mutex_);
            made_.push_back(m);
            code = answer_;
        }
        st.encode();
        // The answer is code, id and message, in that order. The id is filled in only for code 0;
        // a refusal carries an empty one.
        string id(code == 0 ? "n1.7.r" : ""), message;
        st.route(code);
        st.route(id);
        st.route(message);
        st.endofrecord(TRUE);
    }

    // Members are destroyed in reverse order, so server_ must stay last: it goes away before the
    // mutex and the list that its callback uses.
    std::mutex mutex_;
    int answer_ = 0;
    std::vector<Made> made_;
    std::unique_ptr<LocalSocketServer> server_;  // made once the record type is registered
};

class ResvCommandsTest : public testing::Test {
  protected:
    // Names this host as the central manager, which makes the commands look for it on the local
    // socket where the test's server listens.
    void SetUp() override { CmTestConfig(dir_).set("CENTRAL_MANAGER_LIST", CmTestConfig::host()).write(); }
    // Replaces *out on each call, with standard output first and error output after it, so one
    // string can serve several runs. The zone decides how date words are read; it is UTC unless a
    // test passes another.
    int run(const std::string& command, const std::vector<std::string>& words, std::string* out,
            const std::string& zone = "UTC") {
        CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/commands/" + command, words);
        run.env("OXBAR_CFG", dir_.file("Oxbar.cfg")).env("TZ", zone);
        const int status = run.run();
        *out = run.out() + run.err();
        return status;
    }
    CmTestDir dir_;
};

// One command line and its expected end. An empty message is found in any output, so such a row
// checks only the status and the usage line.
struct Refusal {
    const char* command;
    std::vector<std::string> words;
    int status;
    const char* message;  // in the output; "" for none
    bool usage;           // the usage line follows
};

const char* const kStart =
    "2512-846 Either the start time was not specified or the time format is not valid.";

// Rows with usage false and status 1 also require that no usage line appears: "-d 0" is a number
// out of range and gets only its message, while "-d x" is no number and gets the usage. A schedule
// is one word with spaces in it. The refused ones include a weekday by name, four fields instead
// of five, a step of zero, the reversed range 17-8, and February 30, which never comes.
const Refusal kRefusals[] = {
    // oxmkres
    {"oxmkres", {"-?"}, 0, "Usage: oxmkres { -? | -H | -v | [ -q ] -t start_time", true},
    {"oxmkres", {"-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres",
     {"-t", "10:00", "-n", "1"},
     1,
     "2512-847 Duration of at least 1 minutes must be specified.",
     true},
    {"oxmkres", {"-t", "10:00", "-d", "0", "-n", "1"}, 1, "2512-847", false},
    {"oxmkres", {"-t", "10:00", "-d", "x", "-n", "1"}, 1, "", true},
    {"oxmkres",
     {"-t", "10:00", "-d", "30", "-n", "0"},
     1,
     "2512-852 The minimum number of nodes that may be reserved is 1.",
     false},
    {"oxmkres", {"-t", "10:00", "-d", "30", "-c", "0"}, 1, "2512-852", false},
    {"oxmkres",
     {"-t", "10:00", "-d", "30"},
     1,
     "2512-875 The method for reserving nodes and the associated data must be specified using one of the "
     "following options: -j, -n, -h, -f, -c, -F.",
     true},
    {"oxmkres",
     {"-t", "10:00", "-d", "30", "-n", "2", "-h", "a", "b"},
     1,
     "oxmkres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, "
     "-F.",
     true},
    {"oxmkres", {"-t", "10/05", "08:00", "x", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres", {"-t", "02/30", "08:00", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres", {"-t", "25:00", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres", {"-t", "0 8 * * 1", "09:00", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres", {"-t", "0 8 * * mon", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres", {"-t", "0 8 * *", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres", {"-t", "*/0 8 * * *", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres", {"-t", "0 17-8 * * *", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres", {"-t", "0 8 30 2 *", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres",
     {"-t", "0 8 * * * 10/05 08:30", "-d", "30", "-n", "1"},
     1,
     "2512-778 The start time specified for the first occurrence",
     true},
    {"oxmkres", {"-t", "0 8 * * *", "-e", "01/01/2020", "00:00", "-d", "30", "-n", "1"}, 1, kStart, true},
    {"oxmkres",
     {"-t", "10:00", "-e", "12:00", "-d", "30", "-n", "1"},
     1,
     "2512-777 The expiration time cannot be set for a one-time reservation.",
     true},
    {"oxmkres",
     {"-t", "0 8 * * *", "-e", "a", "b", "c", "-d", "30", "-n", "1"},
     1,
     "2512-776 Either the expiration time was not specified",
     true},
    {"oxmkres", {"-t", "10:00", "-d", "30", "-n", "1", "-s", "maybe"}, 1, "", true},
    {"oxmkres",
     {"-t", "10:00", "-d", "30", "-n", "1", "-m", "hard"},
     1,
     "2512-895 The binding method must be soft or firm.",
     true},
    {"oxmkres",
     {"-t", "10:00", "-d", "30", "-n", "1", "-T", "x"},
     1,
     "2512-416 The -T option must be specified with the -P option.",
     true},
    {"oxmkres",
     {"-t", "10:00", "-d", "30", "-j", "12.0", "-P"},
     1,
     "2512-038 The -P option and the -f or -j option are not compatible.",
     true},
    {"oxmkres", {"-t", "10:00", "-d", "30", "-h"}, 1, "2512-250 No hostlist was specified.", true},
    {"oxmkres",
     {"-t", "10:00", "-d", "30", "-n", "1", "-G"},
     1,
     "2512-848 No grouplist was specified. grouplist is required with the -G option.",
     true},
    {"oxmkres",
     {"-t", "10:00", "-d", "30", "-j"},
     1,
     "2512-848 No jobstep was specified. A jobstep is required with the -j option.",
     true},
    // oxchres
    {"oxchres", {"-d", "30"}, 1, "oxchres: 2512-869 2512-869 Reservation ID is required.", true},
    {"oxchres", {"-R", "n1.12.r"}, 1, "", true},
    {"oxchres", {"-R", "n1.12.r", "-d", "+", "30", "40"}, 1, "", true},
    {"oxchres",
     {"-R", "n1.12.r", "-n", "4", "-h", "a"},
     1,
     "2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, -F.",
     true},
    {"oxchres", {"-R", "n1.12.r", "-t", "02/30", "10:00"}, 1, kStart, true},
    {"oxchres", {"-R", "n1.12.r", "-t", "0 8 * * sun"}, 1, kStart, true},
    {"oxchres", {"-R", "n1.12.r", "-t", "0 8 * * 1", "10:00", "x"}, 1, kStart, true},
    {"oxchres", {"-R", "n1.12.r", "-m"}, 1, "2512-895 The binding method must be soft or firm.\n", true},
    {"oxchres",
     {"-R", "n1.12.r", "-m", "x"},
     1,
     "2512-895 The binding method must be soft or firm..\n",
     true},
    {"oxchres",
     {"-R", "n1.12.r", "-s"},
     1,
     "2512-872 The argument for the -s option is missing or missing a blank.",
     true},
    {"oxchres",
     {"-R", "n1.12.r", "-U"},
     1,
     "2512-848 No userlist was specified. A userlist is required with the -U option.",
     true},
    // oxrmres
    {"oxrmres", {"-q"}, 1, "", true},
    {"oxrmres", {"-R", "all", "n1.12.r"}, 1, "", true},
    {"oxrmres", {"-R", "a", "-R", "b"}, 1, "", true},
    {"oxrmres",
     {"-b", "10/05", "08:00", "-R", "n1.12.r"},
     1,
     "2512-891  The time must be specified using the format:",
     true},
    {"oxrmres", {"-b", "10/05", "08:00", "-e", "10/05", "07:00", "-R", "n1.12.r"}, 1, "2512-891", true},
    {"oxrmres", {"-b", "02/30", "08:00", "-e", "03/01", "09:00", "-R", "n1.12.r"}, 1, "2512-891", true},
    {"oxrmres",
     {"-e", "10/05", "09:00", "-R", "n1.3.r.2"},
     1,
     "2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
     "[host.]rid[r[.oid]].",
     true},
    {"oxrmres",
     {"-h", "all", "-B", "all"},
     1,
     "2512-039 The -B option is not compatible with any of the following options: -h.",
     true},
    {"oxrmres", {"-B"}, 1, "2512-877 A base_partition_list was not specified.", true},
    {"oxrmres",
     {"-u"},
     1,
     "2512-848 No userlist was specified. userlist is required with the -u option.",
     true},
    // oxbind
    {"oxbind", {"-r", "-R", "n1.12.r", "12.0"}, 1, "", true},
    {"oxbind", {"12.0"}, 1, "", true},
    {"oxbind",
     {"-R", "n1.12.r"},
     1,
     "2512-880 A list of job steps must be specified when binding to or unbinding from a reservation.",
     true},
    {"oxbind",
     {"-R", "n1.12.r", "-m", "hard", "12.0"},
     1,
     "2512-895 The binding method must be soft or firm.",
     true},
    {"oxbind", {"-R", "a..b", "12.0"}, 1, "2512-885", true},
    {"oxbind", {"-x", "12.0"}, 1, "", true},
    // oxqres
    {"oxqres",
     {"-?"},
     0,
     "Usage: oxqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] [ -h all | "
     "-h hostlist ] [ -B all | -B base_partition_list ] [ -b begin_time ] [ -e end_time ] | -R "
     "reservationlist ] }\n",
     false},
    {"oxqres", {"-l", "-r"}, 1, "oxqres: 2512-038 The -r option and the -l option are not compatible.", true},
    {"oxqres", {"-r", "-l"}, 1, "oxqres: 2512-038 The -l option and the -r option are not compatible.", true},
    {"oxqres",
     {"-h", "n1", "-B", "all"},
     1,
     "2512-039 The -B option is not compatible with any of the following options: -h.",
     true},
    {"oxqres",
     {"-R", "n1.12.r", "-u", "bob"},
     1,
     "2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, -B, -b, -e.",
     true},
    {"oxqres", {"-R", "n1.12.r", "-b", "10:00"}, 1, "2512-891", true},
    {"oxqres",
     {"-R", "n1.3.r.2", "-e", "10:00"},
     1,
     "2512-252 Encountered one or more errors while processing the list of reservation IDs.",
     false},
    {"oxqres", {"-b", "07/15", "13:00", "x"}, 1, "", true},
    {"oxqres", {"-b", "02/30", "13:00"}, 1, "2512-891", true},
    {"oxqres",
     {"-g"},
     1,
     "2512-848 No grouplist was specified. grouplist is required with the -g option.",
     true},
    {"oxqres",
     {"-R"},
     1,
     "2512-848 No reservationlist was specified. A reservationlist is required with the -R option.",
     true},
};

TEST_F(ResvCommandsTest, RefusedWordsPrintTheirMessageAndExit) {
    // A serving central manager is running throughout, so a change, removal, bind or query that
    // got past the checks would show up in its list.
    ReservationCentralManager cm(dir_.file("comm"), true);
    for (const Refusal& c : kRefusals) {
        std::string line = c.command;
        // Brackets keep the word borders visible in a failure, as in oxmkres [-t] [0 8 * * mon],
        // where the schedule is a single argument.
        for (const std::string& w : c.words) line += " [" + w + "]";
        SCOPED_TRACE(line);
        std::string all;
        EXPECT_EQ(run(c.command, c.words, &all), c.status) << all;
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
        const std::string usage = std::string("Usage: ") + c.command + " {";
        // Works in both directions: the usage line must be there when expected and absent
        // otherwise. Status 0 in this table means -?, which prints the usage whatever the row's
        // flag says, as in the oxqres row.
        EXPECT_EQ(all.find(usage) != std::string::npos, c.usage || c.status == 0) << all;
    }
    EXPECT_TRUE(cm.requests().empty());  // nothing refused reaches the central manager
}

TEST_F(ResvCommandsTest, ChangeRecordsFollowTheCommandLine) {
    ReservationCentralManager cm(dir_.file("comm"), true);
    std::string all;
    // Signs come in several forms here: "+" as a word of its own before 30, "-15" and "+2" joined
    // to the number, and "-" before a list of users. The id stands last, so the options before it
    // must be kept until the whole line has been read.
    ASSERT_EQ(run("oxchres",
                  {"-d", "+", "30", "-t", "-15", "-n", "+2", "-U", "-", "bob", "eve", "-s", "YES", "-m",
                   "soft", "-R", "n1.12.r"},
                  &all),
              0)
        << all;
    EXPECT_EQ(all, "oxchres: The request to change reservation n1.12.r has been sent to Oxbarrow.\n");
    // With -q a successful change prints nothing. The -t word carries a schedule and, after it,
    // the date and time of the first occurrence.
    ASSERT_EQ(run("oxchres",
                  {"-q", "-h", "+node1", "node2", "-t", "0 9 * * 1-5 10/08 09:00", "-R", "n1.13.r"}, &all),
              0)
        << all;
    EXPECT_EQ(all, "");
    // The message about incompatible options does not stop this command: it exits with 0, and the
    // request still arrives as the third.
    ASSERT_EQ(run("oxchres", {"-o", "-u", "bob", "-R", "n1.14.r"}, &all), 0) << all;
    EXPECT_NE(all.find("oxchres: 2512-868 Incompatible options specified.\n"), std::string::npos) << all;

    const auto reqs = cm.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].command, CHANGE_RESERVATION);
    // The codes stand in the order of the options, not in a fixed one. -R adds no code; its value
    // travels as the reservation id.
    EXPECT_EQ(reqs[0].codes, (std::vector<int>{RESERVATION_ADD_DURATION, RESERVATION_ADD_START_TIME,
                                               RESERVATION_ADD_NUM_NODE, RESERVATION_DEL_USERS,
                                               RESERVATION_MODE_SHARED, RESERVATION_BINDING_METHOD}));
    // Each number belongs to the code at the same index: 30 and -15 are the signed offsets, the
    // first 2 is the nodes added, the second 2 counts the names bob and eve, and 1 is the YES of
    // -s.
    EXPECT_EQ(reqs[0].ints, (std::vector<int>{30, -15, 2, 2, 1, RESERVATION_SOFT_BINDING}));
    EXPECT_EQ(reqs[0].names, (std::vector<std::string>{"bob", "eve"}));
    // One -t word became two changes, the schedule and the start time. The schedule is texts[1]
    // because -h took index 0, and the plus sign is gone from node1.
    EXPECT_EQ(reqs[1].codes,
              (std::vector<int>{RESERVATION_ADD_HOSTS, RESERVATION_RECURRENCE, RESERVATION_START_TIME}));
    EXPECT_EQ(reqs[1].names, (std::vector<std::string>{"node1", "node2"}));
    EXPECT_EQ(reqs[1].texts[1], "0 9 * * 1-5");
    EXPECT_EQ(reqs[2].codes, (std::vector<int>{RESERVATION_OCCURRENCE_ONLY, RESERVATION_OWNER}));
    EXPECT_EQ(reqs[2].texts[1], "bob");
}

TEST_F(ResvCommandsTest, RemoveAndBindSendWhatWasAsked) {
    ReservationCentralManager cm(dir_.file("comm"), true);
    std::string all;
    ASSERT_EQ(run("oxrmres", {"-R", "all"}, &all), 0) << all;
    EXPECT_EQ(all, "oxrmres: The request to remove reservations has been sent to the central manager.\n");
    // Both ends of the time range are given without a year, and "all" is passed on as an ordinary
    // host name.
    ASSERT_EQ(run("oxrmres", {"-q", "-b", "10/05", "08:00", "-e", "10/05", "09:00", "-u", "bob", "-h", "all"},
                  &all),
              0)
        << all;
    // Every bare word is a step, wherever it stands.
    ASSERT_EQ(run("oxbind", {"12.0", "-R", "n1.12.r", "12.1", "-m", "FIRM", "n2.4"}, &all), 0) << all;
    EXPECT_EQ(all, "oxbind: Request to bind job steps to reservation n1.12.r has been sent to Oxbarrow.\n");
    // Unbinding takes no -R, because each step leaves whatever reservation it is bound to. The
    // message therefore names none.
    ASSERT_EQ(run("oxbind", {"-r", "-m", "soft", "12.0"}, &all), 0) << all;
    EXPECT_EQ(all,
              "oxbind: Request to unbind job steps from their respective reservations has been sent to "
              "Oxbarrow.\n");

    // The copy is taken before the refusals below, which would add to the count: two removals and
    // two binds so far.
    const auto reqs = cm.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].command, REMOVE_RESERVATION);
    EXPECT_EQ(reqs[0].ids, std::vector<std::string>{"all"});
    EXPECT_EQ(reqs[1].users, std::vector<std::string>{"bob"});
    EXPECT_EQ(reqs[1].hosts, std::vector<std::string>{"all"});
    EXPECT_GT(reqs[1].begin, 0);
    // The year is not on the command line, so the absolute times are not fixed here. From 08:00 to
    // 09:00 is 3600 seconds.
    EXPECT_EQ(reqs[1].end - reqs[1].begin, 3600);
    EXPECT_EQ(reqs[2].command, JOB_BIND);
    // 12.0, 12.1 and n2.4 are the steps. The words after -R and -m belong to those options and
    // must not be counted.
    EXPECT_EQ(reqs[2].steps.size(), 3u);
    EXPECT_EQ(reqs[2].unbind, 0);
    EXPECT_EQ(reqs[2].method, RESERVATION_FIRM_BINDING);
    EXPECT_EQ(reqs[3].unbind, 1);
    EXPECT_EQ(reqs[3].method, RESERVATION_SOFT_BINDING);

    // A refusal names the call and the code's text and exits 1.
    cm.answer_with(RESERVATION_NO_PERMISSION);
    EXPECT_EQ(run("oxbind", {"-R", "n1.12.r", "12.0"}, &all), 1);
    EXPECT_NE(
        all.find(
            "oxbind: 2512-867 Unable to complete the request. ox_bind() returns RESERVATION_NO_PERMISSION.\n"
            "oxbind: 2512-882 Bind request failed. The job steps are not bound to reservation n1.12.r.\n"),
        std::string::npos)
        << all;
    // The code set above still applies, so the removal is refused as well, this time under the
    // name of its own call.
    EXPECT_EQ(run("oxrmres", {"-R", "n1.12.r"}, &all), 1);
    EXPECT_NE(all.find("2512-867 Unable to complete the request. ox_remove_reservation() returns "
                       "RESERVATION_NO_PERMISSION."),
              std::string::npos)
        << all;
    // This code makes oxchres print its usage besides the error, as it says that the words
    // themselves were not acceptable.
    cm.answer_with(RESERVATION_REQUEST_DATA_NOT_VALID);
    EXPECT_EQ(run("oxchres", {"-d", "10", "-R", "n1.12.r"}, &all), 1);
    EXPECT_NE(all.find("Usage: oxchres {"), std::string::npos) << all;
    EXPECT_NE(all.find("ox_change_reservation() returns RESERVATION_REQUEST_DATA_NOT_VALID"),
              std::string::npos)
        << all;
}

TEST_F(ResvCommandsTest, MakeSendsTheRecordTheOptionsAsk) {
    TestMakeSchedd schedd(dir_.file("comm"));
    std::string all;
    // No binding method is given, which lets the mode check below show the default.
    ASSERT_EQ(run("oxmkres", {"-t", "12/31/2030", "08:00", "-d", "90", "-n", "3", "-i", "yes", "-g", "staff"},
                  &all),
              0)
        << all;
    // The id in the message is the one TestMakeSchedd sends back with code 0.
    EXPECT_EQ(all, "oxmkres: The reservation n1.7.r has been successfully made.\n");
    // A recurring reservation: the schedule replaces the date, and only this kind may have an
    // expiration time. YES and SOFT in capitals check that letter case does not matter.
    ASSERT_EQ(run("oxmkres",
                  {"-q", "-t", "0 8 * * 1", "-d", "60", "-h", "n1", "n2", "-s", "YES", "-m", "SOFT", "-U",
                   "bob", "-e", "12/31/2030", "00:00"},
                  &all),
              0)
        << all;
    EXPECT_EQ(all, "");
    // Same date words as the first run but read in another zone, so any difference in the start
    // time comes from TZ alone.
    ASSERT_EQ(
        run("oxmkres", {"-q", "-t", "12/31/2030", "08:00", "-d", "90", "-n", "3"}, &all, "Europe/Berlin"), 0)
        << all;

    const auto made = schedd.made();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[2].start, 1924934400 - 3600);  // 08:00 in Berlin is 07:00 UTC
    EXPECT_EQ(made[0].start, 1924934400);         // 2030-12-31 08:00, read in the command's zone (UTC here)
    // The option counts minutes, the record seconds: 90 * 60 = 5400.
    EXPECT_EQ(made[0].duration, 90 * 60);
    EXPECT_EQ(made[0].dataType, RESERVATION_BY_NODE);
    EXPECT_EQ(made[0].nodes, 3);
    // Remove-on-idle comes from "-i yes"; firm binding is there although no -m was given.
    EXPECT_EQ(made[0].mode, RESERVATION_REMOVE_ON_IDLE | RESERVATION_FIRM_BINDING);
    EXPECT_EQ(made[0].group, "staff");
    EXPECT_EQ(made[0].recurrence, "");
    EXPECT_EQ(made[1].recurrence, "0 8 * * 1");
    EXPECT_EQ(made[1].start, 0);  // the first occurrence the schedule gives
    EXPECT_EQ(made[1].dataType, RESERVATION_BY_HOSTLIST);
    EXPECT_EQ(made[1].hosts, (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(made[1].mode, RESERVATION_SHARED | RESERVATION_SOFT_BINDING);
    EXPECT_EQ(made[1].users, std::vector<std::string>{"bob"});
    // Midnight of 2030-12-31 in UTC, eight hours before the 08:00 start of the first request:
    // 1924934400 - 28800.
    EXPECT_EQ(made[1].expiration, 1924905600);

    // A refusal names the code's text.
    schedd.answer_with(RESERVATION_NOT_ENOUGH_RESOURCES);
    // The reservation is refused by the schedd's answer, not by the words, which are the same as
    // in a run that succeeded above.
    EXPECT_EQ(run("oxmkres", {"-t", "12/31/2030", "08:00", "-d", "90", "-n", "3"}, &all), 1);
    EXPECT_NE(
        all.find("oxmkres: 2512-876 The reservation has not been created. ox_make_reservation() returns "
                 "RESERVATION_NOT_ENOUGH_RESOURCES.\n"),
        std::string::npos)
        << all;
}

TEST_F(ResvCommandsTest, ACentralManagerThatDoesNotServeThemEndsEachCommandWithExit1) {
    // With serving false each request is read and the connection closed. The commands have then
    // sent everything but get no answer, so they report a failed receive, not a failed connection,
    // and cannot know whether the request was granted.
    ReservationCentralManager cm(dir_.file("comm"), false);
    struct Case {
        const char* command;
        std::vector<std::string> words;
        const char* message;
    } const cases[] = {
        {"oxchres",
         {"-d", "+30", "-R", "n1.12.r"},
         "oxchres: 2512-874 ox_change_reservation() returns RESERVATION_RECEIVE_FAILED. Please use oxqres to "
         "check "
         "whether the request has been granted.\n"},
        {"oxrmres",
         {"-R", "all"},
         "oxrmres: 2512-874 ox_remove_reservation() returns RESERVATION_RECEIVE_FAILED. Please use oxqres"},
        {"oxbind",
         {"-R", "n1.12.r", "12.0"},
         "oxbind: 2512-874 ox_bind() returns RESERVATION_RECEIVE_FAILED. Please use oxq to"},
        {"oxqres",
         {},
         "oxqres: 2512-301 An error occurred while receiving data from the Oxbar_negotiator daemon on host"},
        // No schedd on this host: nothing is sent.
        {"oxmkres",
         {"-t", "23:59", "-d", "10", "-n", "1"},
         "oxmkres: 2512-876 The reservation has not been created. ox_make_reservation() returns "
         "RESERVATION_API_CANT_CONNECT.\n"},
    };
    // Each command runs with words that pass its own checks, so exit status 1 can come only from
    // the exchange with the daemon.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string all;
        EXPECT_EQ(run(c.command, c.words, &all), 1) << all;
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
    }
}

TEST_F(ResvCommandsTest, QueryListsTheAnswerOrSaysThereIsNone) {
    ReservationCentralManager cm(dir_.file("comm"), true);
    std::string all;
    // An empty answer is not an error: the command says there is nothing to report and exits with
    // 0.
    EXPECT_EQ(run("oxqres", {}, &all), 0) << all;
    EXPECT_EQ(all, "oxqres: There is currently no reservation status to report.\n");

    // All fields are set before add_reservation, because from then on the server's callback may
    // read the object.
    auto* r = new Reservation();
    r->reservation_id_ = "node1.example.com.12.r";
    r->owner_ = "alice";
    r->group_ = "staff";
    r->start_time_ = 1767225600;  // 2026-01-01 00:00 UTC
    r->duration_ = 3600;
    r->state_ = RESERVATION_ACTIVE;
    r->reserved_nodes_.insert("node1.example.com");
    r->reserved_nodes_.insert("node2.example.com");
    cm.add_reservation(r);
    ASSERT_EQ(run("oxqres", {}, &all), 0) << all;
    // The full text is compared, so column widths count too. The duration of 3600 seconds is shown
    // as 60 minutes, and #Nodes is the size of the set, 2.
    EXPECT_EQ(all,
              "ID                       Owner      ST Start Time  Duration #Nodes\n"
              "------------------------ ---------- -- ----------- -------- ------\n"
              "node1.example.com.12.r   alice      A   1/1  00:00       60      2\n");
    ASSERT_EQ(run("oxqres", {"-r", "-s"}, &all), 0) << all;
    // With -r the fields are separated by exclamation marks and no heading is needed to find them.
    // The duration is again 60, and -s lists the nodes, here without their domain.
    EXPECT_NE(all.find("node1.example.com.12.r!"), std::string::npos) << all;
    EXPECT_NE(all.find("!60!"), std::string::npos) << all;
    EXPECT_NE(all.find("!2!node1,node2!0!\n"), std::string::npos) << all;
    // The request named the id in full form.
    ASSERT_EQ(run("oxqres", {"-R", "node1.example.com.12.r", "node1.example.com.12"}, &all), 0) << all;
    // Two words of one id ask once and list it once.
    EXPECT_NE(all.find("node1.example.com.12.r   alice"), std::string::npos) << all;
    // The first and the last place where the owner is found are the same, so it occurs exactly
    // once.
    EXPECT_EQ(all.find("alice"), all.rfind("alice")) << all;
    const auto reqs = cm.requests();
    ASSERT_FALSE(reqs.empty());
    // back() is the query just run; earlier entries come from the runs above in this test.
    EXPECT_EQ(reqs.back().command, QUERY_RESERVATIONS);
    // -R with -e gives the long form.
    ASSERT_EQ(run("oxqres", {"-R", "node1.example.com.12.r", "-e", "12/31/2030", "00:00"}, &all), 0) << all;
    EXPECT_NE(all.find("=============== Reservation node1.example.com.12.r ===============\n"),
              std::string::npos)
        << all;
}

}  // namespace
