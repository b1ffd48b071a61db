// The reservation commands: oxmkres makes a reservation, oxchres changes one, oxrmres removes some, oxbind
// binds job steps to one (or unbinds them), oxqres lists them.
#pragma once

int oxmkres_main(int count, char** words);
int oxchres_main(int count, char** words);
int oxrmres_main(int count, char** words);
int oxbind_main(int count, char** words);
int oxqres_main(int count, char** words);
