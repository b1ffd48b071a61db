// Test records: one of every field kind, a subclass, a class no list expects, nested records and lists.
#pragma once

#include <atomic>

#include "job/Context.h"
#include "job/ContextFactory.h"
#include "job/ContextList.h"
#include "job/FieldCodes.h"

// Sub-types of the test records.
enum TestSubType : int {
    kTestItemType = 990,
    kTestItemPlusType = 991,
    kTestOtherType = 992,
    kTestGroupType = 993,
    kTestJobType = 994,
    kTestUnregisteredType = 998,
};

// Field codes of the test records.
enum TestSpec : int {
    kTestName = kSpecTestFirst + 1,
    kTestCount,
    kTestSize,
    kTestRatio,
    kTestFlag,
    kTestTags,
    kTestIds,
    kTestSizes,
    kTestColor,
    kTestHalf,
    kTestExtra = kSpecTestFirst + 100,
    kTestOtherValue = kSpecTestFirst + 200,
    kTestGroupName = kSpecTestFirst + 300,
    kTestGroupItems,
    kTestJobName = kSpecTestFirst + 400,
    kTestJobChild,
    kTestJobGroups,
    kTestJobItems,
    kTestUnknown = kSpecTestFirst + 999,
};

// Counts live test records, so tests can tell that nothing leaked or was freed too early.
inline std::atomic<int> g_live_test_records{0};

class TestRecord : public Context {
public:
    TestRecord() { ++g_live_test_records; }
    ~TestRecord() override { --g_live_test_records; }
};

enum class TestColor : int { kRed = 1, kGreen = 2, kBlue = 3 };

// One field of every value kind; the name is the key.
class TestItem : public TestRecord {
    OX_FIELDS(TestItem)

    TestItem() = default;
    explicit TestItem(const char* name, int count = 0) : name_(name), count_(count) {}
    OX_Type sub_type() const override { return OX_Type(kTestItemType); }
    int enableRoute() override { return sendable_ ? 1 : 0; }

    // An accessor field: sent as twice the ratio, read back halved.
    double half() const { return ratio_ / 2; }
    void setHalf(double v) { half_seen_ = v; }

    string name_;
    int count_ = 0;
    int64_t size_ = 0;
    double ratio_ = 0;
    bool flag_ = false;
    Vector<string> tags_;
    Vector<int> ids_;
    Vector<int64_t> sizes_;
    TestColor color_ = TestColor::kRed;
    double half_seen_ = 0;
    bool sendable_ = true;
};

inline const FieldTable& TestItem::field_table() {
    static const FieldTable table("TestItem", &Context::field_table(),
                                  {
                                      field<&TestItem::name_>(OX_Specification(kTestName), "Name").key(),
                                      field<&TestItem::count_>(OX_Specification(kTestCount), "Count"),
                                      field<&TestItem::size_>(OX_Specification(kTestSize), "Size"),
                                      field<&TestItem::ratio_>(OX_Specification(kTestRatio), "Ratio"),
                                      field<&TestItem::flag_>(OX_Specification(kTestFlag), "Flag"),
                                      field<&TestItem::tags_>(OX_Specification(kTestTags), "Tags"),
                                      field<&TestItem::ids_>(OX_Specification(kTestIds), "Ids"),
                                      field<&TestItem::sizes_>(OX_Specification(kTestSizes), "Sizes"),
                                      field<&TestItem::color_>(OX_Specification(kTestColor), "Color"),
                                      accessor<&TestItem::half, &TestItem::setHalf>(OX_Specification(kTestHalf),
                                                                                    "Half"),
                                  });
    return table;
}

// A subclass, as a daemon builds in place of the platform's class: one field after its base's.
class TestItemPlus : public TestItem {
    OX_FIELDS(TestItemPlus)

    TestItemPlus() = default;
    explicit TestItemPlus(const char* name, int count = 0) : TestItem(name, count) {}
    OX_Type sub_type() const override { return OX_Type(kTestItemPlusType); }

    int extra_ = 0;
};

inline const FieldTable& TestItemPlus::field_table() {
    static const FieldTable table("TestItemPlus", &TestItem::field_table(),
                                  {field<&TestItemPlus::extra_>(OX_Specification(kTestExtra), "Extra")});
    return table;
}

// A record that no test list or field expects.
class TestOther : public TestRecord {
    OX_FIELDS(TestOther)

    OX_Type sub_type() const override { return OX_Type(kTestOtherType); }
    string value_;
};

inline const FieldTable& TestOther::field_table() {
    static const FieldTable table("TestOther", &Context::field_table(),
                                  {field<&TestOther::value_>(OX_Specification(kTestOtherValue), "Value").key()});
    return table;
}

// A record that carries a list: the element of an outer list with an inner one.
class TestGroup : public TestRecord {
    OX_FIELDS(TestGroup)

    TestGroup() = default;
    explicit TestGroup(const char* name) : name_(name) {}
    OX_Type sub_type() const override { return OX_Type(kTestGroupType); }

    string name_;
    ContextList<TestItem> items_;
};

inline const FieldTable& TestGroup::field_table() {
    static const FieldTable table("TestGroup", &Context::field_table(),
                                  {
                                      field<&TestGroup::name_>(OX_Specification(kTestGroupName), "Name").key(),
                                      field<&TestGroup::items_>(OX_Specification(kTestGroupItems), "Items"),
                                  });
    return table;
}

// A record with a nested record, a list of groups and a list of items.
class TestJob : public TestRecord {
    OX_FIELDS(TestJob)

    OX_Type sub_type() const override { return OX_Type(kTestJobType); }

    string name_;
    ContextRef<TestItem> child_;
    ContextList<TestGroup> groups_;
    ContextList<TestItem> items_;
};

inline const FieldTable& TestJob::field_table() {
    static const FieldTable table("TestJob", &Context::field_table(),
                                  {
                                      field<&TestJob::name_>(OX_Specification(kTestJobName), "Name").key(),
                                      field<&TestJob::child_>(OX_Specification(kTestJobChild), "Child"),
                                      field<&TestJob::groups_>(OX_Specification(kTestJobGroups), "Groups"),
                                      field<&TestJob::items_>(OX_Specification(kTestJobItems), "Items"),
                                  });
    return table;
}

inline const ContextRegistration<TestItem> kRegisterTestItem{kTestItemType};
inline const ContextRegistration<TestItemPlus> kRegisterTestItemPlus{kTestItemPlusType};
inline const ContextRegistration<TestOther> kRegisterTestOther{kTestOtherType};
inline const ContextRegistration<TestGroup> kRegisterTestGroup{kTestGroupType};
inline const ContextRegistration<TestJob> kRegisterTestJob{kTestJobType};
