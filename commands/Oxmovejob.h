// oxmovejob: moves one job to another cluster of the multicluster.
#pragma once

int oxmovejob_main(int count, char** words);
