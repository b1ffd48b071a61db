// The reservation mail to the administrators and the owner: the setup error mail (a reservation enters
// SETUP and some of its resources cannot be used) and the mode reset mail (a reservation received from a
// schedd had its modes reset). Both are composed where they arise, under "Update Queues", and sent only once
// it is let go (send_reservation_mail), through the mail program or the mail log.
#pragma once

#include <vector>

#include "cm/reservations/cmReservation.h"
#include "log/Mailer.h"
#include "util/String.h"

struct ReservationMail {
    std::vector<string> recipients;
    string subject;
    string body;
};

// The administrators (OXBAR_ADMIN) in order, then the owner; an owner that is no user name is left out.
std::vector<string> reservation_mail_recipients(const string& owner);
ReservationMail setup_error_mail(const cmReservation& r, const std::vector<int>& availability,
                                 const string& invadingSteps, const string& tlText);
ReservationMail mode_reset_mail(const cmReservation& r, int oldMode);

// Keeps a composed mail until the next send_reservation_mail (a mail without recipients is dropped).
void post_reservation_mail(ReservationMail mail);
// Sends every kept mail, through transport when given, else MAIL_PROGRAM or the mail log in LOG.
// REQUIRES: "Update Queues" not held by the caller.
void send_reservation_mail(MailTransport* transport = nullptr);
