// A Torusline step's partition in the scheduling model's books, as the step's resource moves carry it.
#pragma once

class cmStep;

enum class TlStepBook { InitializeMarks, IncreaseMarks, DecreaseMarks, TakeVirtual, GiveVirtual, TakeReal };

// Applies op to the books of the step's partition (nothing for another step, a step without a partition or
// a daemon without a model), under "tl_machine.lock" (write) unless the thread holds it.
void tlStepBooks(cmStep* step, TlStepBook op);
// The partition's demand marked afresh and moved in the range's time points (giveBack: given back), under
// one hold of the model's lock: what a gather and a virtual move do for it, for a demand recorded before.
void tlStepMoveVirtual(cmStep* step, bool giveBack);
// Time point v of the model starts as a copy of the point before it.
void tlInitializeVirtualFromSpace(int v);
