// oxrunscheduler: asks the central manager for a negotiation cycle.
#pragma once

int oxrunscheduler_main(int count, char** words);
