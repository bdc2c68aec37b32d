// The diagnostic events: what reaches the event sink, typed, before the
// event's trace line; a null sink; sink switches across threads.
#include <string>
#include <vector>

#include "qmtest.h"
#include "qmutil_events.h"
#include "sink_switching.h"

namespace {

// Events and lines in the order they came: "event <id>" or the line.
struct Record {
    std::vector<std::string> sequence;
    std::vector<QMEvent> events; // names not kept: valid only during the call
    std::vector<std::string> objects;
};

void TakeEvent(const QMEvent *event, void *user)
{
    Record *record = static_cast<Record *>(user);
    record->sequence.push_back("event " + std::to_string(event->id));
    record->events.push_back(*event);
    record->objects.push_back(event->object != nullptr ? Narrow(event->object) : "(null)");
}

void TakeLine(const char *line, void *user)
{
    static_cast<Record *>(user)->sequence.push_back(line);
}

void DiscardLine(const char *, void *) {}

class EventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QMSetEventSink(TakeEvent, &record_);
        QMSetTraceSink(TakeLine, &record_);
    }
    void TearDown() override
    {
        QMSetEventSink(nullptr, nullptr);
        QMSetTraceSink(nullptr, nullptr);
    }
    Record record_;
};

TEST_F(EventTest, EachEventComesTypedBeforeItsLine)
{
    uint8_t hash[16];
    ASSERT_EQ(0, QMGetTemporaryHash(QM_TEXT("abc"), hash));
    EXPECT_EQ(QM_ERROR_INVALID_PARAMETER, QMDeleteSearchPolicy(7));
    EXPECT_EQ(QM_ERROR_INVALID_PARAMETER, QMCacheSearchPolicy(nullptr, 2, nullptr));
    uint8_t buffer[4];
    EXPECT_EQ(QM_ERROR_INVALID_PARAMETER, QMGetAttributeValue(1, nullptr, QM_TEXT("A"), 0, 4, buffer));

    const std::vector<std::string> expected = {
        "event " + std::to_string(QM_EVENT_HASH_RESULT), "Return from generate temporary hash : 0\n",
        "event " + std::to_string(QM_EVENT_CACHE_DELETE), "QMDeleteSearchPolicy called!\n",
        "event " + std::to_string(QM_EVENT_DISCOVERY_ENTERED), "QMCacheSearchPolicy called!\n",
        "event " + std::to_string(QM_EVENT_ATTRIBUTE_REFUSED),
        "QMGetAttributeValue returning ERROR_INVALID_PARAMETER\n"};
    EXPECT_EQ(expected, record_.sequence);
    ASSERT_EQ(4u, record_.events.size());
    for (const QMEvent &event : record_.events) EXPECT_EQ(sizeof(QMEvent), event.size);
    EXPECT_EQ(QM_FIELD_CODE, record_.events[0].fields);
    EXPECT_EQ(0, record_.events[0].code);
    EXPECT_EQ(QM_FIELD_SCOPE, record_.events[1].fields);
    EXPECT_EQ(7u, record_.events[1].scope);
    EXPECT_EQ(QM_FIELD_OBJECT | QM_FIELD_SCOPE, record_.events[2].fields);
    EXPECT_EQ(2u, record_.events[2].scope);
    EXPECT_EQ("(null)", record_.objects[2]) << "the caller passed no object";
    EXPECT_EQ(QM_ERROR_INVALID_PARAMETER, record_.events[3].code);
}

// Without an event sink the trace lines still come; the event sink does
// not depend on the trace sink either.
TEST_F(EventTest, TheTwoSinksAreIndependent)
{
    uint8_t hash[16];
    QMSetEventSink(nullptr, nullptr);
    ASSERT_EQ(0, QMGetTemporaryHash(QM_TEXT("abc"), hash));
    EXPECT_EQ(std::vector<std::string>{"Return from generate temporary hash : 0\n"}, record_.sequence);

    record_.sequence.clear();
    QMSetEventSink(TakeEvent, &record_);
    QMSetTraceSink(DiscardLine, nullptr);
    ASSERT_EQ(0, QMGetTemporaryHash(QM_TEXT("abc"), hash));
    EXPECT_EQ(std::vector<std::string>{"event " + std::to_string(QM_EVENT_HASH_RESULT)},
              record_.sequence);
}

// Events emitted on several threads while the sink is switched back and
// forth: each reaches a whole sink, with its own user word, and none is
// lost.
CountingSink g_first;
CountingSink g_second;

TEST_F(EventTest, SinkSwitchesAreSafeAcrossThreads)
{
    QMSetTraceSink(DiscardLine, nullptr);
    ExpectSwitchesLoseNothing(
        [](bool first) {
            if (first) QMSetEventSink(CountInto<const QMEvent *, &g_first>, &g_first);
            else QMSetEventSink(CountInto<const QMEvent *, &g_second>, &g_second);
        },
        // One event a call, QM_EVENT_CACHE_DELETE, and no registry work.
        [](uint32_t) { QMDeleteSearchPolicy(0); }, g_first, g_second);
    QMSetEventSink(nullptr, nullptr);
}

} // namespace
