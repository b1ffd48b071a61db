// oxctl: the daemon control command.
#pragma once

int oxctl_main(int count, char** words);
