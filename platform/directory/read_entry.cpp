// ReadEntry: reads the requested attributes of one object, a reply part at
// a time. The first call (iteration handle -1) takes the object from the
// store (the file store's current snapshot, or the LDAP store's answer); a
// read that needs more parts leaves a handle that the context keeps, and
// later calls go on from the same object whatever was loaded meanwhile.
#include "store.h"

using namespace dirwin32;

namespace {

uint32_t SmallestLimit(uint32_t a, uint32_t b)
{
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// Fills one part from where the read stands and moves the read on. An
// attribute whose values go on past the part (its limit reached or the
// buffer full) ends the part; the next part starts with the rest of it.
int32_t FillPart(ReadState &read, uint32_t buffer_size, ReplyPart &part)
{
    const uint32_t global_limit = g_max_values_per_part.load(std::memory_order_relaxed);
    uint64_t used = 0;
    while (read.attribute_index < read.attributes.size()) {
        const Attribute &attribute = *read.attributes[read.attribute_index];
        const uint32_t limit = SmallestLimit(SmallestLimit(global_limit, read.tree_limit),
                                             attribute.values_per_part);
        const uint32_t total = static_cast<uint32_t>(attribute.values.size());
        if (used + kReplyAttributeOverhead > buffer_size) {
            if (part.entries.empty()) return DIRSIM_ERR_VALUE_TOO_LARGE;
            break;
        }
        ReplyEntry entry;
        entry.attribute = &attribute;
        entry.first_value = read.value_index;
        uint64_t need_so_far = used + kReplyAttributeOverhead;
        while (read.value_index + entry.count < total && (limit == 0 || entry.count < limit)) {
            const Value &value = attribute.values[read.value_index + entry.count];
            const uint64_t need = kReplyValueOverhead + ValueSize(attribute, value);
            if (need_so_far + need > buffer_size) {
                if (part.entries.empty() && entry.count == 0) return DIRSIM_ERR_VALUE_TOO_LARGE;
                break;
            }
            need_so_far += need;
            ++entry.count;
        }
        const bool complete = read.value_index + entry.count == total;
        if (entry.count == 0 && !complete) break; // none of its values fit: next part
        used = need_so_far;
        part.entries.push_back(entry);
        if (!complete) {
            read.value_index += entry.count;
            break;
        }
        ++read.attribute_index;
        read.value_index = 0;
    }
    return 0;
}

bool Finished(const ReadState &read)
{
    return read.attribute_index >= read.attributes.size();
}

void InstallReply(Buffer &reply, std::shared_ptr<const ReplyPart> part)
{
    std::lock_guard<std::mutex> lock(reply.mutex);
    reply.reply = std::move(part);
    reply.next_entry = 0;
    reply.has_current = false;
    reply.current_entry = 0;
    reply.value_position = 0;
}

FaultQuery ReadQuery(const WideString &object, const std::vector<WideString> &names)
{
    FaultQuery query;
    query.ordinal = DIR_ORDINAL_READ_ENTRY;
    query.object = &object;
    for (const WideString &name : names) query.attributes.push_back(&name);
    return query;
}

int32_t StartRead(Context &context, const WideString &name, uint32_t all_attributes,
                  Buffer &request, int32_t *iteration, Buffer &reply)
{
    ContextSettings settings;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        settings = context.settings;
    }
    std::vector<WideString> requested;
    {
        std::lock_guard<std::mutex> lock(request.mutex);
        requested = request.request;
    }
    const WideString resolved = ResolveName(name, settings.name_context);
    if (int32_t code = CheckFaults(ReadQuery(resolved, requested))) return code;

    Found found;
    if (int32_t code = CurrentStore().Find(context, settings.tree_name, resolved,
                                           all_attributes != 0 ? nullptr : &requested, found))
        return code;
    // The object's reference count is shared with every thread reading it:
    // it is moved where it can be, and copied once more, for the part.
    auto read = std::make_shared<ReadState>();
    read->object = std::move(found.object);
    read->tree_limit = found.tree_limit;
    const Object &object = *read->object;
    if (all_attributes != 0) {
        for (const Attribute &attribute : object.attributes) read->attributes.push_back(&attribute);
    } else {
        for (const WideString &wanted : requested) {
            const Attribute *attribute = object.Find(Fold(wanted));
            if (!attribute) continue;
            bool already = false;
            for (const Attribute *taken : read->attributes) already = already || taken == attribute;
            if (!already) read->attributes.push_back(attribute);
        }
    }
    if (read->attributes.empty()) return DIR_ERR_NO_SUCH_ATTRIBUTE;

    auto part = std::make_shared<ReplyPart>();
    part->object = read->object;
    if (int32_t code = FillPart(*read, reply.size, *part)) return code;
    int32_t handle = DIR_ITERATION_START;
    if (!Finished(*read)) {
        handle = NewIterationHandle();
        std::lock_guard<std::mutex> lock(context.mutex);
        context.reads.emplace(handle, read);
    }
    InstallReply(reply, std::move(part));
    *iteration = handle;
    return 0;
}

int32_t ContinueRead(Context &context, int32_t *iteration, Buffer &reply)
{
    const int32_t handle = *iteration;
    std::shared_ptr<ReadState> read;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        auto found = context.reads.find(handle);
        if (found == context.reads.end()) return DIRSIM_ERR_BAD_ITERATION;
        read = found->second;
    }
    std::lock_guard<std::mutex> read_lock(read->mutex);
    if (Finished(*read)) return DIRSIM_ERR_BAD_ITERATION; // another call finished it
    std::vector<WideString> names;
    for (const Attribute *attribute : read->attributes) names.push_back(attribute->name);
    if (int32_t code = CheckFaults(ReadQuery(read->object->name, names))) return code;

    auto part = std::make_shared<ReplyPart>();
    part->object = read->object;
    const int32_t code = FillPart(*read, reply.size, *part);
    if (code != 0 || Finished(*read)) {
        std::lock_guard<std::mutex> lock(context.mutex);
        context.reads.erase(handle);
        if (code != 0) {
            read->attribute_index = read->attributes.size();
            return code;
        }
    }
    InstallReply(reply, std::move(part));
    *iteration = Finished(*read) ? DIR_ITERATION_START : handle;
    return 0;
}

} // namespace

extern "C" int32_t DIRAPI ReadEntry(DirContext context, const QMWCHAR *object_name,
                                    uint32_t info_type, uint32_t all_attributes,
                                    DirBuffer request, int32_t *iteration, DirBuffer reply)
{
    return RunOperation(DIR_ORDINAL_READ_ENTRY, [&]() -> int32_t {
        std::shared_ptr<Context> found_context = FindContext(context);
        std::shared_ptr<Buffer> found_request = FindBuffer(request);
        std::shared_ptr<Buffer> found_reply = FindBuffer(reply);
        if (!found_context || !found_request || !found_reply) return DIRSIM_ERR_BAD_HANDLE;
        if (!object_name || !iteration || info_type != DIR_INFO_NAMES_AND_VALUES)
            return DIRSIM_ERR_BAD_ARGUMENT;
        WideString name;
        if (!ReadCallerName(object_name, name)) return DIRSIM_ERR_NAME_TOO_LONG;
        if (*iteration == DIR_ITERATION_START)
            return StartRead(*found_context, name, all_attributes, *found_request,
                             iteration, *found_reply);
        if (*iteration <= 0) return DIRSIM_ERR_BAD_ITERATION;
        return ContinueRead(*found_context, iteration, *found_reply);
    });
}
