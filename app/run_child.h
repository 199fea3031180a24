// The run's child processes (a boot, the making of a new card): none outlives the run. A run
// ended by a signal (a kill, a hang-up, a Ctrl-C the terminal turned into one) ends the child in
// progress, reaps it and removes the child's unfinished file before it ends itself; a run killed
// outright (SIGKILL) takes the child with it through the child's parent-death signal.
#pragma once
#include <sys/types.h>

#include <string>

// Catches the run's ending signals; called once, before the first child.
void catch_ending_signals();
// fork() for a child of the run: returns 0 in the child (which dies with the run), the child's
// pid in the run (noted for the ending signals before any can act), -1 on failure.
pid_t fork_run_child();
// Waits for the run's child and forgets it.
void wait_run_child(pid_t pid, int* status);
// A file the run's child makes: removed when the run ends by a signal before the run says it is
// done with an empty name.
void note_unfinished_file(const std::string& path);
