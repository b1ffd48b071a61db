// The reservation mail.
#include "cm/reservations/ReservationMail.h"

#include <ctime>
#include <deque>

#include "cm/reservations/cmReservation.h"
#include "config/HostUser.h"
#include "config/MailProgram.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/Security.h"
#include "thread/Semaphore.h"

namespace {

// Composes the reservation mails and sends them later from a queue. The cmReservation methods
// build the text from the reservation's current state and post it to the outbox.
// send_reservation_mail empties the outbox and hands each mail to a mailer, so composing a mail
// never waits for the mail program.
constexpr int kMailSet = 53;

// The line of an availability code; null for an available machine.
string availability_text(int code) {
    switch (code) {
        case RES_AVAILABLE:
            return string();
        case 1:
            return catalogueText(kMailSet, 3,
                                 "2544-802 This machine is not in the Central Manager's machine list.");
        case 2:
            return catalogueText(kMailSet, 4, "2544-803 Startd is not running.");
        case 3:
            return catalogueText(kMailSet, 5, "2544-804 One or more nonpreemptable steps are running.");
        case 4:
            return catalogueText(kMailSet, 6, "2544-805 Startd is in flush state.");
        case 5:
            return catalogueText(kMailSet, 7, "2544-806 Startd is in draining or drained state.");
        case 6:
            return catalogueText(kMailSet, 8, "2544-807 Startd is in suspend state.");
        default:
            // An unlisted code still gets a line in the mail instead of being dropped.
            return "UNKNOWN";
    }
}

// "mail outbox" (a leaf): the composed mails waiting for their send.
Semaphore& outbox_lock() {
    // Built on first use, so the lock is ready whatever the order in which static objects are set
    // up.
    static Semaphore lock("reservation mail outbox", kRankLeaf);
    return lock;
}
std::deque<ReservationMail>& outbox() {
    static std::deque<ReservationMail> mails;
    return mails;
}

}  // namespace

std::vector<string> reservation_mail_recipients(const string& owner) {
    std::vector<string> out = securityPolicy().administrators;
    OxPasswd pw;
    // The administrators get the mail in any case; the owner is added only if the system knows the
    // name. An empty owner skips the look-up and is logged like an unknown one.
    if (!owner.empty() && getpwnam_ox(owner.c_str(), &pw) == 0)
        out.push_back(owner);
    else
        dprintfx(D_ALWAYS, "RES: The reservation owner \"%s\" is no user name: the mail does not go to it.\n",
                 owner.c_str());
    return out;
}

ReservationMail setup_error_mail(const cmReservation& r, const std::vector<int>& availability,
                                 const string& invadingSteps, const string& tlText) {
    ReservationMail m;
    m.recipients = reservation_mail_recipients(r.owner_);
    m.subject = catalogueText(kMailSet, 1, "%1$s: 2544-800 Action Required for Reservation %2$s",
                              dprintf_command(), r.reservation_id_.c_str());
    char when[64] = "";
    const time_t start = static_cast<time_t>(r.start_time_);
    // ctime_r ends its text with a newline, which is why the message below runs on with "and"
    // directly after the time. If the conversion fails, the time is left empty.
    if (!::ctime_r(&start, when)) when[0] = '\0';
    m.body = catalogueText(
        kMailSet, 2,
        "%1$s: 2544-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled to start at %4$sand one or "
        "more reserved resources are not available for use.\n\nThe following machines are not "
        "available:\n\n",
        dprintf_command(), r.reservation_id_.c_str(), r.owner_.c_str(), when);
    for (size_t i = 0; i < availability.size(); ++i) {
        // The codes run parallel to reserved_nodes_: with {RES_AVAILABLE, 2} the single row names
        // the second node and says that Startd is not running. A code past the end of the node
        // list gets an empty name.
        if (availability[i] == RES_AVAILABLE) continue;
        const char* name = static_cast<int>(i) < r.reserved_nodes_.size() ? r.reserved_nodes_[i].c_str() : "";
        m.body += string::format("   %s:\t%s\n", name, availability_text(availability[i]).c_str());
    }
    if (!tlText.empty()) m.body += tlText;
    if (!invadingSteps.empty()) {
        m.body += catalogueText(kMailSet, 14, "2544-813 The following nonpreemptable steps are running:\n\n");
        m.body += invadingSteps;
    }
    return m;
}

// Call this after the mode has been changed: r.mode_ is printed as the new mode, and oldMode is
// the only source of the former one.
ReservationMail mode_reset_mail(const cmReservation& r, int oldMode) {
    ReservationMail m;
    m.recipients = reservation_mail_recipients(r.owner_);
    m.subject = catalogueText(kMailSet, 9, "%1$s: 2544-808 Mode Reset For Reservation %2$s",
                              dprintf_command(), r.reservation_id_.c_str());
    m.body = catalogueText(
        kMailSet, 10,
        "2544-809 Reservation %1$s was received from the\nSchedd on %2$s in state %3$s\nwith mode %4$s "
        "after a Central Manager restart.\nThe reservation's mode has been set to %5$s.\nThe mode can be "
        "restored to its previous value using the oxchres command.\n",
        r.reservation_id_.c_str(), r.schedd_host_.c_str(), reservation_state(r.state_),
        reservation_mode(oldMode).c_str(), reservation_mode(r.mode_).c_str());
    return m;
}

void post_reservation_mail(ReservationMail mail) {
    // A mail that nobody would receive is dropped here and never reaches the outbox.
    if (mail.recipients.empty()) return;
    outbox_lock().p();
    outbox().push_back(std::move(mail));
    outbox_lock().v();
}

void send_reservation_mail(MailTransport* transport) {
    outbox_lock().p();
    std::deque<ReservationMail> mails;
    // The swap takes the whole queue at once, so the lock is free during the slow sends. Mails
    // posted meanwhile wait for the next call.
    mails.swap(outbox());
    outbox_lock().v();
    if (mails.empty()) return;
    // Declared outside the block because transport points into it until the last mail is sent. A
    // transport passed in stays the caller's.
    std::unique_ptr<MailTransport> own;
    if (!transport) {
        string program, log;
        SemaphoreConfig& config = OxConfig::config_lock();
        // The settings are copied under the read lock and used after it is released. Without a
        // current configuration both strings stay empty.
        config.pr();
        if (OxConfig* c = OxConfig::current()) {
            program = c->get_string(Kw::MAIL_PROGRAM);
            log = c->get_string(Kw::LOG);
        }
        config.v();
        own = make_mail_transport(program, log);
        transport = own.get();
    }
    for (const ReservationMail& m : mails) {
        LocalMailer mailer(*transport);
        string to;
        for (const string& r : m.recipients) to += r + " ";
        mailer.initialize(to, "", m.subject);
        // The body goes in as an argument, not as the format, so a percent sign in it is printed
        // as it is.
        mailer.append_line("%s", m.body.c_str());
        // A failed mail is logged and not queued again, and the remaining mails are still tried.
        if (mailer.send() != 0)
            dprintfx(D_ALWAYS, "RES: The reservation mail \"%s\" was not sent.\n", m.subject.c_str());
    }
}

void cmReservation::modeResetMail(int oldMode) {
    post_reservation_mail(mode_reset_mail(*this, oldMode));
}

// The text is composed at once, so the mail shows the reservation as it was at this call, even if
// it changes before the send.
void cmReservation::setupErrorMail(const std::vector<int>& availability, const string& invadingSteps,
                                   const string& tlText) {
    post_reservation_mail(setup_error_mail(*this, availability, invadingSteps, tlText));
}
