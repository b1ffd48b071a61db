// A Torusline step's partition in the scheduling model's books, as the step's resource moves carry it.
#pragma once

class cmStep;

enum class TlStepBook { InitializeMarks, IncreaseMarks, DecreaseMarks, TakeVirtual, GiveVirtual };

// Applies op to the books of the step's partition (nothing for another step, a step without a partition or
// a daemon without a model), under "tl_machine.lock" (write) unless the thread holds it.
void tlStepBooks(cmStep* step, TlStepBook op);
// Time point v of the model starts as a copy of the point before it.
void tlInitializeVirtualFromSpace(int v);
