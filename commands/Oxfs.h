// oxfs: shows the fair-share allocation and use of users and groups, and orders the central manager to save,
// restore or reset its fair-share data.
#pragma once

int oxfs_main(int count, char** words);
