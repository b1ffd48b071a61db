// The routing stream of every transaction: values, elements, peer protocol version, list settings.
#pragma once

#include <cstddef>
#include <vector>

#include "stream/NetRecordStream.h"
#include "util/String.h"

class BufferDescriptor;
class Element;
class FieldSelection;

class OxStream : public NetRecordStream {
public:
    static constexpr int kUnknownVersion = -1;
    // Deepest nesting of elements (contexts inside contexts) that a decoder follows.
    static constexpr int kMaxNesting = 64;

    explicit OxStream(StreamDescriptor* desc = nullptr, xdr_op op = XDR_ENCODE) : NetRecordStream(desc, op) {}
    OxStream(std::unique_ptr<StreamDescriptor> desc, xdr_op op) : NetRecordStream(std::move(desc), op) {}
    ~OxStream() override = default;

    using NetStream::route;

    // A 64-bit value as one XDR int: narrowed (saturating) when written, sign-extended when read.
    int route32(int64_t& v);

    // Elements in their wire form (type code, sub-type for contexts, body); defined with the data model.
    // The pointer form builds the element on decode (Element::route_decode) and releases it on free.
    int route(Element*& e);
    // Writes the element; on decode reads into the element pointed to (a null pointer fails).
    int route(Element* const& e);
    // Writes the element; on decode reads into it, failing when the received type is not its type.
    int route(Element& e);

    // The peer's protocol version, kUnknownVersion until someone sets it.
    int peerVersion() const { return peer_version_; }
    void setPeerVersion(int v) { peer_version_ = v; }
    bool peerVersionKnown() const { return peer_version_ != kUnknownVersion; }

    // How a list read from this stream merges with what it holds: 0 clear and append, 1 update matching
    // elements and append the others, 2 update matching elements only; other values append without matching.
    int decodeMode() const { return decode_mode_; }
    void setDecodeMode(int mode) { decode_mode_ = mode; }
    // What a list writes for its locate-by-key and delete-elements flags: 0 sends 0, 2 the list's own flag,
    // anything else 1.
    int locateOverride() const { return locate_override_; }
    void setLocateOverride(int v) { locate_override_ = v; }
    int deleteOverride() const { return delete_override_; }
    void setDeleteOverride(int v) { delete_override_ = v; }

    // The machine whose own reported state this stream may carry (empty: none, the default). A machine
    // list read from the stream merges what it reports into that machine's registry record and leaves
    // every other registered machine as it is. Set for a verified daemon peer.
    void setMachineWriter(const string& name) { machine_writer_ = name; }
    const string& machineWriter() const { return machine_writer_; }

    // What the record is for (command code in the low 24 bits, route nibbles above); read by the encoders.
    unsigned routeFlag() const { return route_flag_; }
    void setRouteFlag(unsigned flag) { route_flag_ = flag; }

    // The fields a narrowed answer carries (null, the default: every field). The fast path of a record routes
    // only the fields it selects, in both directions; the caller keeps the selection alive while it is set.
    const FieldSelection* fieldSelection() const { return field_selection_; }
    void setFieldSelection(const FieldSelection* selection) { field_selection_ = selection; }

    // What an encoder leaves out for this requester (null, the default: nothing); the caller keeps it alive
    // while it is set. Only encoding consults it, so the decoder needs no matching setting.
    class RouteFilter {
    public:
        virtual ~RouteFilter() = default;
        // Whether a record of a list is sent (a left-out record is skipped as one whose enableRoute is 0).
        virtual bool sends(const Element& record) const = 0;
        // Whether the field's value is withheld: sent as the empty value of its kind.
        virtual bool withholds(int code) const = 0;
        // Around each record of a list that is sent: enter before the record's routing lock is taken (and
        // before sends is asked about the records inside it), leave after that lock is let go. A filter may
        // take there the locks that rank before the record's, for what the record carries of others.
        virtual void enter(Element& /*record*/) const {}
        virtual void leave(Element& /*record*/) const {}
    };
    const RouteFilter* routeFilter() const { return route_filter_; }
    void setRouteFilter(const RouteFilter* filter) { route_filter_ = filter; }

    // Nesting guard for decoders: enterNested fails (and logs once) past kMaxNesting; each successful enter
    // is paired with leaveNested.
    bool enterNested();
    void leaveNested() { --nesting_; }

private:
    int peer_version_ = kUnknownVersion;
    int decode_mode_ = 0;
    int locate_override_ = 2;
    int delete_override_ = 2;
    unsigned route_flag_ = 0;
    const FieldSelection* field_selection_ = nullptr;
    const RouteFilter* route_filter_ = nullptr;
    int nesting_ = 0;
    string machine_writer_;
};

// An OxStream over memory with the same record marking as a connection: built empty it encodes into a buffer,
// built over bytes it decodes them (a record carried as a byte buffer inside another record).
class OxMemoryStream : public OxStream {
public:
    OxMemoryStream();
    OxMemoryStream(const void* bytes, size_t n);
    explicit OxMemoryStream(const datum& d);

    // The bytes written so far; a record is complete after endofrecord(TRUE).
    const std::vector<char>& bytes() const;
    // Moves the bytes written into d and empties the buffer.
    void takeBytes(datum& d);

private:
    BufferDescriptor* buffer_;
};
