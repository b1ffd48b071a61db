// oxpreempt: preempts steps with a preempt method, or resumes steps preempted by suspension.
#pragma once

int oxpreempt_main(int count, char** words);
