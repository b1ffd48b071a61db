// The master's mail to the administrators.
#include "log/Log.h"
#include "master/Master.h"

// Skeleton: the mailer comes with the administrator mail; until then the mail is only logged.
void Master::mail_to_admin(string& subject, string& body, int flags) {
    dprintfx(1, "Mail to the administrators: %s%s\n", subject.c_str(), body.c_str());
}
