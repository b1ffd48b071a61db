// The schedd's control orders: Drain 45 and Resume 46 from its master, and the purge of Control 71.
#pragma once

#include "peers/Schedd.h"

// Drain 45 and Resume 46: submissions are refused until the resume. Only this machine's daemons (its master)
// may send them.
class ScheddDrainOrder : public ScheddOrder {
  public:
    ScheddDrainOrder(OxStream& stream, Machine* machine, bool drain)
        : ScheddOrder(stream, machine), drain_(drain) {}
    void exchange(Schedd& schedd) override;

  protected:
    bool centralManagerOrder() const override { return false; }

  private:
    bool drain_;
};

class ScheddDrain : public ScheddDrainOrder {
  public:
    ScheddDrain(OxStream& stream, Machine* machine) : ScheddDrainOrder(stream, machine, true) {}
};

class ScheddResume : public ScheddDrainOrder {
  public:
    ScheddResume(OxStream& stream, Machine* machine) : ScheddDrainOrder(stream, machine, false) {}
};

// Control 71 with the purge code 9 (oxctl purge): the steps of this schedd that run on the named machines are
// vacated. Administrators only (the authenticated user: root, the Oxbar user or OXBAR_ADMIN). Answers 0
// accepted, -1 refused, then the end of the record.
class ScheddPurge : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
