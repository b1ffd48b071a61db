// The schedds' reports and the central manager's own orders.
#include "cm/NegotiatorCmd.h"

#include "stream/OxStream.h"
#include "thread/Thread.h"

void CMnotifyTxOut::set_thread_control() { Thread::loseControl(); }

void CMnotifyTxOut::do_command() { status_ = stream_->endofrecord(1); }
