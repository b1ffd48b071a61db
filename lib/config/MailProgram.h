// Mail through the configured mail program (MAIL_PROGRAM), or the mail log when none is configured: the
// transport the daemons that mail share.
#pragma once

#include <memory>
#include <vector>

#include "log/Mailer.h"
#include "util/String.h"

// Runs the mail program with the recipients as its arguments and the mail on its standard input, and waits
// for it. A recipient that begins with '-' is refused, since the program would read it as an option.
class MailProgramTransport : public MailTransport {
  public:
    explicit MailProgramTransport(string program) : program_(std::move(program)) {}
    int deliver(const std::vector<string>& recipients, const string& subject, const string& body) override;

  private:
    string program_;
};

// MAIL_PROGRAM when one is given, else the mail log in log_dir.
std::unique_ptr<MailTransport> make_mail_transport(const string& mail_program, const string& log_dir);
