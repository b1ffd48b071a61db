// Growable array that crosses the network: a SimpleVector with a route over a record stream.
#pragma once

#include "util/SimpleVector.h"

// Stream form: count (XDR int), growth increment (XDR int), then count elements, index 0 first, each
// in its element type's form; one routine serves encode, decode and free. A reader adopts the
// sender's increment and gets storage of exactly count slots.
//
// lib/util sits below the record streams, so the two stream members are templates over the stream
// type: declared here, defined beside the streams in stream/VectorRoute.h, which the code that routes
// arrays includes. Arrays that never travel need no stream header, and adding the route changes
// neither this class nor its layout.
template <class T>
class Vector : public SimpleVector<T> {
public:
    using SimpleVector<T>::SimpleVector;

    // 1 on success, 0 on the first failure or a negative count.
    template <class Stream>
    int route(Stream& stream);

    // The count, storage and increment steps of route (arrays of class elements).
    template <class Stream>
    int route_size(Stream& stream);
};
