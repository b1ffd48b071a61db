// oxstatus -b, -B and -P: the Torusline query and its listings.
#include "commands/OxstatusTorusline.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/OxQuery.h"
#include "client/OxQueryTorusline.h"
#include "commands/CommandFrame.h"
#include "commands/DisplayRecord.h"
#include "commands/OxstatusListings.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "torusline/TlRecords.h"

namespace oxstatus {

namespace {

// The switch and partition details of the long and partition listings are printed only for this bit of
// the debug mask; the wire names of a partition for these.
constexpr uint64_t kTlDetails = 1ULL << 61;
// These bits are tested only inside the kTlDetails branch of the partition listing, so on their
// own they print nothing.
constexpr uint64_t kTlWireNames = (1ULL << 40) | 2;

// Walks the list with a cursor that starts at null and stops at the first null item, so fn gets a
// valid reference and an empty list makes no call. The other functions here rely on it instead of
// keeping cursors of their own.
template <class T, class Fn>
void each(ContextList<T>& list, Fn fn) {
    typename UiList<T>::cursor_t cur = nullptr;
    for (T* item = list.list().next(cur); item; item = list.list().next(cur)) fn(*item);
}

// Copies the library vector in order, keeping empty and duplicate names, so that FormatTlList
// needs only one parameter type.
std::vector<string> names_of(const Vector<string>& v) {
    std::vector<string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// Both parts count: an id left on a component whose state is TL_PARTITION_FREE is no membership,
// and neither is a state without an id. The listings print NONE, or go on to the sub-divided case,
// when this is false.
bool in_partition(const string& id, tl_partition_state_t state) {
    return !id.empty() && state != TL_PARTITION_FREE;
}

const char* true_false(int v) {
    return v ? "True" : "False";
}

// Appends one cell to line, with a blank before it unless line is still empty, so a row has no
// leading separator. The column record supplies the width, which means it must have its final size
// before the first cell is made.
void table_cell(string& line, DISPLAY_RECORD* rec, const char* text, int right = 0) {
    string field;
    print_with_width(field, rec, text, right);
    if (!line.empty()) line += " ";
    line += field;
}

// A port connection's partition state and name, "NONE" and "NONE" when it belongs to none.
void connection_line(TlPortConnection& c) {
    const bool held = in_partition(c.partition_id_, c.partition_state_);
    dprintfx(0x83, 15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
             enum_to_string(c.from_port_), enum_to_string(c.to_port_),
             held ? enum_to_string(c.partition_state_) : "NONE", held ? c.partition_id_.c_str() : "NONE");
}

// Builds the null-terminated array that setRequest takes. Two names give three slots, and calloc
// has already zeroed the third as the end mark. An empty list yields null, not an empty array. The
// caller owns the result and releases it with free_strings.
char** name_list(const std::vector<string>& names) {
    if (names.empty()) return nullptr;
    auto** list = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
    if (!list) OutOfMemory();
    for (size_t i = 0; i < names.size(); ++i) list[i] = strdup(names[i].c_str());
    return list;
}

}  // namespace

// Partition ids sort in descending order and names ascending within one id. Ids "A", "B" and ""
// come out as B, A, "", so wires without an id end the list. The id alone decides, whatever the
// partition state: a wire with an id but a free state prints NONE yet stands among the wires of
// that id. Equal wires compare false both ways, as the sort requires.
bool wireCompare(const TlWire* a, const TlWire* b) {
    const int p = std::strcmp(a->partition_id_.c_str(), b->partition_id_.c_str());
    if (p != 0) return p > 0;
    return std::strcmp(a->name_.c_str(), b->name_.c_str()) < 0;
}

// Prints the label and the names as one message, folding before a name that would pass column 4096
// and indenting the next line to the first name. With the label "  Users:" the indent is 9, and
// ann and bob move the column from 9 to 12, 13, 16 and 17. No names leaves the label, a blank and
// the newline.
void FormatTlList(const std::vector<string>& names, const string& label) {
    constexpr size_t kLineEnd = 4096;
    string text = label + " ";
    const size_t indent = label.length() + 1;
    size_t column = indent;
    bool named = false;
    for (const string& name : names) {
        // The test on named keeps the first name beside its label even when it is too long for the
        // line; a fold there would leave the label alone.
        if (column + name.length() > kLineEnd && named) {
            text += "\n";
            text += string(std::string(indent, ' ').c_str());
            column = indent;
        }
        text += name;
        column += name.length();
        named = true;
        // At column 4096 or beyond no blank is added. The next non-empty name then fails the width
        // test and starts a new line, so two names never run together.
        if (column <= kLineEnd - 1) {
            text += " ";
            ++column;
        }
    }
    text += "\n";
    // The text goes in as an argument, not as the format, so a percent sign in a name is printed
    // as it is.
    dprintfx(3, "%s", text.c_str());
}

// Prints one header and one row from dispRecs 10 to 14. These records are shared by both lines, so
// all resizing is done before the cell that uses it; a resize after the header would put the row
// out of line with it.
void DisplayToruslineShortFormat(TlMachine& m, const StatusRun& run) {
    if (run.W_option) resize_disp_rec(&dispRecs[10], m.machine_name_.c_str());
    string header;
    for (int i = 10; i <= 14; ++i) {
        DISPLAY_RECORD* rec = &dispRecs[i];
        const char* text = disp_rec_header(rec);
        resize_disp_rec(rec, text);
        table_cell(header, rec, text);
    }
    dprintfx(0x83, 15, 6, "%1$s\n", header.c_str());
    const Size3D& s = m.machine_size_;
    const Size3D& b = m.bp_size_;
    string row;
    table_cell(row, &dispRecs[10], m.machine_name_.c_str());
    table_cell(row, &dispRecs[11], string::format("%dx%dx%d", s.x_, s.y_, s.z_).c_str());
    // The size in compute nodes is the product per dimension: 2x1x1 base partitions of 8x8x8 nodes
    // show as 16x8x8.
    table_cell(row, &dispRecs[12], string::format("%dx%dx%d", s.x_ * b.x_, s.y_ * b.y_, s.z_ * b.z_).c_str());
    table_cell(row, &dispRecs[13], string::format("%d", m.step_count_).c_str(), 1);
    table_cell(row, &dispRecs[14], string::format("%d", m.running_step_count_).c_str(), 1);
    dprintfx(0x83, 15, 6, "%1$s\n", row.c_str());
}

// Prints the totals, then the base partitions as one grid per Z plane, then the switches if the
// debug mask asks for them, and last the sorted wires.
void DisplayToruslineLongFormat(TlMachine& m) {
    const Size3D& s = m.machine_size_;
    const Size3D& b = m.bp_size_;
    dprintfx(0x83, 15, 162, "\tTotal Torus Line Base Partitions  %1$d\n", s.product());
    dprintfx(0x83, 15, 163, "\tTotal Torus Line Compute Nodes    %1$d\n", s.product() * b.product());
    dprintfx(0x83, 15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", s.x_, s.y_, s.z_);
    dprintfx(0x83, 15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n", s.x_ * b.x_,
             s.y_ * b.y_, s.z_ * b.z_);
    NewLine();
    dprintfx(0x83, 15, 166, "\t-- list of base partitions --\n");

    // The grid by location; a location outside the machine's size has no cell.
    const int X = std::max(s.x_, 0), Y = std::max(s.y_, 0), Z = std::max(s.z_, 0);
    // X runs fastest, then Y, then Z: with X=4 and Y=2 the location (1,1,1) is cell 1 + 4 * (1 + 2
    // * 1) = 13. The sizes were raised to at least 0 before, since a negative one would turn into
    // a huge allocation here. The cells point into the machine's own list and are null where no
    // base partition reports that location.
    std::vector<TlBP*> grid(static_cast<size_t>(X) * Y * Z, nullptr);
    int longest = 0;
    each(m.bps_, [&](TlBP& bp) {
        longest = std::max(longest, bp.name_.length());
        // A partition id widens the columns only if it will be shown, by the same test that the
        // cells use.
        if (in_partition(bp.partition_id_, bp.partition_state_))
            longest = std::max(longest, bp.partition_id_.length());
        // The bounds check guards the index below. A base partition outside the grid has still
        // counted towards the width, and of two at one location the later in the list is shown.
        const Size3D& l = bp.location_;
        if (l.x_ >= 0 && l.x_ < X && l.y_ >= 0 && l.y_ < Y && l.z_ >= 0 && l.z_ < Z)
            grid[static_cast<size_t>(l.x_ + X * (l.y_ + Y * l.z_))] = &bp;
    });
    // The cell width includes one bar and is at least 13, leaving 12 characters of text. From a
    // longest name of 10 on it is that length plus 3: 14 gives 17, so the longest text keeps two
    // blanks before it.
    const int w = longest + 2 > 11 ? longest + 3 : 13;
    // One more than the cells take, for the bar that closes the last one: four cells of 13 give
    // 53. It is at least 1 even for X = 0, so border can set the first and last characters.
    const int L = w * X + 1;
    auto border = [&](char end) {
        std::string line(static_cast<size_t>(L), '-');
        line.front() = line.back() = end;
        return line;
    };
    // One grid line: the cell texts right-aligned against the '|' that closes their cells.
    auto cells = [&](int y, int z, auto text) {
        std::string line(static_cast<size_t>(L), ' ');
        // Runs to X inclusive, because the last bar stands at X * w, the final character of the
        // line.
        for (int x = 0; x <= X; ++x) line[static_cast<size_t>(x * w)] = '|';
        for (int x = 0; x < X; ++x) {
            TlBP* bp = grid[static_cast<size_t>(x + X * (y + Y * z))];
            if (!bp) continue;
            std::string t = text(*bp);
            // State texts did not count in the width, so a long one is cut to w - 1 characters;
            // otherwise it would overwrite the bar that opens its cell.
            if (t.size() > static_cast<size_t>(w - 1)) t.resize(static_cast<size_t>(w - 1));
            // The text ends just before the next bar. With w = 13 a three-character name in cell 0
            // fills positions 10 to 12, and the bar is at 13.
            line.replace(static_cast<size_t>((x + 1) * w) - t.size(), t.size(), t);
        }
        return line;
    };
    // Planes and rows both run from the highest index down, so within a plane y = 0 is the bottom
    // row and x grows to the right.
    for (int z = Z - 1; z >= 0; --z) {
        const string title = string::format("Z = %d", z);
        dprintfx(3, "%s\n", title.c_str());
        dprintfx(3, "%s\n", std::string(title.length(), '=').c_str());
        dprintfx(3, "   %s\n", border('+').c_str());
        for (int y = Y - 1; y >= 0; --y) {
            dprintfx(3, "   %s\n",
                     cells(y, z, [](TlBP& bp) { return std::string(bp.name_.c_str()); }).c_str());
            // The middle line of a row carries the y index. "%2d " takes three columns for a y
            // below 100, the same as the three blanks before the other lines, which keeps the bars
            // in line.
            dprintfx(3, "%2d %s\n", y, cells(y, z, [](TlBP& bp) {
                                           if (in_partition(bp.partition_id_, bp.partition_state_))
                                               return std::string(enum_to_string(bp.partition_state_));
                                           return std::string(bp.sdb_ ? "<sdb>" : "<none>");
                                       }).c_str());
            dprintfx(3, "   %s\n", cells(y, z, [](TlBP& bp) {
                                       if (in_partition(bp.partition_id_, bp.partition_state_))
                                           return std::string(bp.partition_id_.c_str());
                                       return std::string(bp.sdb_ ? " * " : "<none>");
                                   }).c_str());
            // Rows are divided by a line with bars at its ends; after y = 0 the closing border
            // with '+' follows instead.
            if (y > 0) dprintfx(3, "   %s\n", border('|').c_str());
        }
        dprintfx(3, "   %s\n", border('+').c_str());
        NewLine();
    }

    if (dprintf_flag_is_set(kTlDetails)) {
        dprintfx(0x83, 15, 167, "\t-- list of switches --\n");
        each(m.switches_, [](TlSwitch& sw) {
            dprintfx(0x83, 15, 169, "Switch ID: %1$s\n", sw.name_.c_str());
            dprintfx(0x83, 15, 170, "  Switch State: %1$s\n", enum_to_string(sw.state_));
            dprintfx(0x83, 15, 171, "  Base Partition: %1$s\n", sw.bp_id_.c_str());
            dprintfx(0x83, 15, 172, "  Switch Dimension: %1$s\n", enum_to_string(sw.dimension_));
            dprintfx(0x83, 15, 173, "  Switch Connections: %s\n", sw.connections_.count() > 0 ? "" : "NONE");
            each(sw.connections_, [](TlPortConnection& c) { connection_line(c); });
        });
        NewLine();
    }

    dprintfx(0x83, 15, 168, "\t-- list of wires --\n");
    // Pointers are sorted, so the machine's own list keeps its order, and the stable sort leaves
    // wires with equal id and name as they were reported.
    std::vector<TlWire*> wires;
    each(m.wires_, [&](TlWire& wire) { wires.push_back(&wire); });
    std::stable_sort(wires.begin(), wires.end(), wireCompare);
    for (TlWire* wire : wires) {
        const bool held = in_partition(wire->partition_id_, wire->partition_state_);
        dprintfx(0x83, 15, 175, "Wire Id: %1$s\n", wire->name_.c_str());
        dprintfx(0x83, 15, 176, "  Wire State: %1$s\n", enum_to_string(wire->state_));
        dprintfx(0x83, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", wire->from_component_.c_str(),
                 enum_to_string(wire->from_port_));
        dprintfx(0x83, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", wire->to_component_.c_str(),
                 enum_to_string(wire->to_port_));
        dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n",
                 held ? enum_to_string(wire->partition_state_) : "NONE",
                 held ? wire->partition_id_.c_str() : "NONE");
    }
}

// Each base partition ends in one of three ways: the partition that holds it, its node cards when
// it is sub-divided, or NONE. The partition is tested first, so a held base partition lists no
// cards even if its sub-divided flag is set.
void DisplayToruslineBasePartitions(TlMachine& m) {
    if (m.bps_.count() == 0) {
        dprintfx(0x83, 15, 184, "%1$s: There is currently no base partition status to report.\n", MyName);
        return;
    }
    each(m.bps_, [](TlBP& bp) {
        dprintfx(0x83, 15, 186, "Base Partition Id: %1$s\n", bp.name_.c_str());
        const string state = string(enum_to_string(bp.state_)) + (bp.drained_ ? " (drained) " : "");
        dprintfx(0x83, 15, 187, "  Base Partition State: %1$s\n", state.c_str());
        dprintfx(0x83, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp.location_.x_, bp.location_.y_,
                 bp.location_.z_);
        // A negative memory value is shown as 0 mb.
        const int64_t memory = std::max<int64_t>(bp.get_real_memory(), 0);
        dprintfx(0x83, 15, 208, "  C-node Memory: %1$s\n",
                 string::format("%lld mb", static_cast<long long>(memory)).c_str());
        dprintfx(0x83, 15, 236, "  Number of IONodes: %1$d\n", bp.ionode_count_);
        dprintfx(0x83, 15, 189, "  Sub Divided Busy: %1$s\n", true_false(bp.sdb_));
        if (in_partition(bp.partition_id_, bp.partition_state_)) {
            dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n",
                     enum_to_string(bp.partition_state_), bp.partition_id_.c_str());
        } else if (bp.sdb_) {
            dprintfx(0x83, 15, 190, "  Node Card List:\n");
            each(bp.node_cards_, [](TlNodeCard& nc) {
                // A sub-divided card has no single partition to name, so the partitions are given
                // per IO node below it. Any other card shows its own partition, or NONE, on its
                // one line.
                if (nc.sdb_) {
                    dprintfx(
                        0x83, 15, 237,
                        "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s SubDividedBusy=%4$s\n",
                        nc.name_.c_str(), enum_to_string(nc.state_), enum_to_string(nc.quarter_), "True");
                    each(nc.ionodes_, [](TlIONode& io) {
                        const bool held = in_partition(io.partition_id_, io.partition_state_);
                        dprintfx(
                            0x83, 15, 238,
                            "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s Partition=%4$s\n",
                            io.name_.c_str(), io.ip_address_.c_str(),
                            held ? enum_to_string(io.partition_state_) : "NONE",
                            held ? io.partition_id_.c_str() : "NONE");
                    });
                } else {
                    const bool held = in_partition(nc.partition_id_, nc.partition_state_);
                    dprintfx(
                        0x83, 15, 191,
                        "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s "
                        "Partition=%5$s\n",
                        nc.name_.c_str(), enum_to_string(nc.state_), enum_to_string(nc.quarter_),
                        held ? enum_to_string(nc.partition_state_) : "NONE",
                        held ? nc.partition_id_.c_str() : "NONE");
                }
            });
        } else {
            dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", "NONE", "NONE");
        }
        NewLine();
    });
}

// Prints a block for each partition. The fields common to both models stand in a fixed order, with
// the model's own lines placed between them.
void DisplayToruslinePartitions(TlMachine& m) {
    if (m.partitions_.count() == 0) {
        dprintfx(0x83, 15, 185, "%1$s: There is currently no partition status to report.\n", MyName);
        return;
    }
    // The first-generation model has its node mode and kernel images; the other its load images.
    const bool first = ::strncasecmp(m.machine_name_.c_str(), "TLA", 3) == 0;
    // The model is settled once for the whole listing, from the first three letters of the machine
    // name without regard to case.
    each(m.partitions_, [first](TlPartition& p) {
        dprintfx(0x83, 15, 192, "Partition Id: %1$s\n", p.id_.c_str());
        dprintfx(0x83, 15, 246, "  Partition Type: %s\n", enum_to_string(p.partition_type_));
        dprintfx(0x83, 15, 193, "  Partition State: %1$s\n", enum_to_string(p.state_));
        dprintfx(0x83, 15, 194, "  Description: %1$s\n", p.description_.c_str());
        dprintfx(0x83, 15, 195, "  Owner: %1$s\n", p.owner_.c_str());
        string users;
        // The label is formatted into a buffer first because FormatTlList takes its indent from
        // the label's actual length. The other name lists below are built the same way.
        dprintfToBuf(&users, 0x82, 15, 203, "  Users:");
        FormatTlList(names_of(p.users_), users);
        dprintfx(0x83, 15, 196, "  Connection: %1$s\n", enum_to_string(p.connection_));
        dprintfx(0x83, 15, 209, "  Size: %1$d\n", p.size_);
        dprintfx(0x83, 15, 210, "  Shape: %1$dx%2$dx%3$d\n", p.shape_.x_, p.shape_.y_, p.shape_.z_);
        dprintfx(0x83, 15, 236, "  Number of IONodes: %1$d\n", p.ionode_count_);
        if (first) {
            dprintfx(0x83, 15, 197, "  Mode: %1$s\n", enum_to_string(p.node_mode_));
        } else {
            string perBP;
            dprintfToBuf(&perBP, 0x82, 15, 242, "  IONodes / Base Partition:");
            FormatTlList(names_of(p.ionodes_per_bp_), perBP);
        }
        dprintfx(0x83, 15, 198, "  MloaderImage: %1$s\n", p.mloader_image_.c_str());
        if (first) {
            dprintfx(0x83, 15, 199, "  TlrtsImage: %1$s\n", p.tlrts_image_.c_str());
            dprintfx(0x83, 15, 200, "  LinuxImage: %1$s\n", p.linux_image_.c_str());
            dprintfx(0x83, 15, 201, "  RamDiskImage: %1$s\n", p.ramdisk_image_.c_str());
        } else {
            dprintfx(0x83, 15, 240, "  CnLoadImage: %1$s\n", p.cnload_image_.c_str());
            dprintfx(0x83, 15, 241, "  IoLoadImage: %1$s\n", p.ioload_image_.c_str());
        }
        dprintfx(0x83, 15, 202, "  Small Partitions: %1$s\n", true_false(p.small_));
        string bps;
        dprintfToBuf(&bps, 0x82, 15, 203, "  Base Partition List:");
        FormatTlList(names_of(p.bp_names_), bps);
        // A small partition lists its node cards and never its switches, whatever the debug mask.
        // The switch list needs a partition that is not small as well as the detail bit.
        if (p.small_) {
            string cards;
            dprintfToBuf(&cards, 0x82, 15, 206, "  Node Card List:");
            FormatTlList(names_of(p.node_card_names_), cards);
        } else if (dprintf_flag_is_set(kTlDetails)) {
            dprintfx(0x83, 15, 205, "  Switch List: \n");
            each(p.switches_, [](TlSwitch& sw) {
                dprintfx(0x83, 15, 169, "  Switch ID: %1$s\n", sw.name_.c_str());
                dprintfx(0x83, 15, 170, "    Switch State: %1$s\n", enum_to_string(sw.state_));
                dprintfx(0x83, 15, 171, "    Base Partition: %1$s\n", sw.bp_id_.c_str());
                dprintfx(0x83, 15, 172, "    Switch Dimension: %1$s\n", enum_to_string(sw.dimension_));
                dprintfx(0x83, 15, 173, "    Switch Connections:\n");
                each(sw.connections_, [](TlPortConnection& c) { connection_line(c); });
            });
            if (dprintf_flag_is_set(kTlWireNames)) {
                dprintfx(3, "wireCount = %d\n", p.wire_names_.size());
                for (int i = 0; i < p.wire_names_.size(); ++i) dprintfx(3, "%s\n", p.wire_names_[i].c_str());
            }
        }
        NewLine();
    });
}

// Sends one query and prints its answer with the listing that flags selects. longListing matters
// only when flags asks for neither base partitions nor partitions, and of the listings only the
// short one reads run.
void ProcessToruslineResourceInfo(OxQueryTorusline& query, const std::vector<string>& names, int flags,
                                  bool longListing, const StatusRun& run) {
    char** list = name_list(names);
    const int rc = query.setRequest(flags, list, OX_ALL_DATA, 0);
    // The name array serves the request alone and is released before the result is tested, so the
    // error branch has nothing to free.
    free_strings(list);
    if (rc < 0) {
        if (run.Cmd_Debug) dprintfx(1, "OxQueryTorusline::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, status = 0;
    TlMachine* machine = query.getObjs(OX_CM, nullptr, &count, &status);
    // Both the pointer and the count must be set for a listing; otherwise status is passed on to
    // tell a failure from an empty answer.
    if (machine && count != 0) {
        if (flags == QUERY_BASE_PARTITION)
            DisplayToruslineBasePartitions(*machine);
        else if (flags == QUERY_PARTITION)
            DisplayToruslinePartitions(*machine);
        else if (longListing)
            DisplayToruslineLongFormat(*machine);
        else
            DisplayToruslineShortFormat(*machine, run);
    } else {
        ReportNoMachineStatus(status, run);
    }
    // Comes after the listing, which reads the machine and the objects below it by reference, and
    // runs for an empty answer too.
    query.freeObjs();
}

}  // namespace oxstatus
