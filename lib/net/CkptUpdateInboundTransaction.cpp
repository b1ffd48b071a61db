// The base of the handler of CkptUpdate 93.
#include "net/CkptUpdateInboundTransaction.h"

#include "job/CkptUpdateData.h"
#include "job/Element.h"
#include "stream/OxStream.h"

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData* data) {
    if (!data || !stream_) return -1;
    stream_->decode();
    Element* target = data;
    if (!Element::route_decode(*stream_, target) || target != data || !stream_->skiprecord()) return -1;
    return 0;
}
