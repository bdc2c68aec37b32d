// Fault rules: a list published as a snapshot; each rule counts the calls
// it matches over its whole life, across threads.
#include "dirwin32_internal.h"

namespace dirwin32 {

static std::atomic<std::shared_ptr<const FaultList>> g_faults{std::make_shared<const FaultList>()};
static std::mutex g_faults_writer;
// Whether any rule is in force: the calls of a run without rules (the usual
// case, and every benchmark) never touch the shared list, whose loads all
// threads would otherwise queue on.
static std::atomic<bool> g_any_faults{false};

static bool Matches(const FaultRule &rule, const FaultQuery &query)
{
    if (rule.ordinal != 0 && rule.ordinal != query.ordinal) return false;
    if (rule.has_object && (!query.object || Fold(*query.object) != rule.object)) return false;
    if (rule.has_attribute) {
        bool any = false;
        for (const WideString *attribute : query.attributes)
            if (Fold(*attribute) == rule.attribute) {
                any = true;
                break;
            }
        if (!any) return false;
    }
    if (rule.has_value && (!query.has_value || query.value != rule.value)) return false;
    return true;
}

int32_t CheckFaults(const FaultQuery &query)
{
    if (!g_any_faults.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<const FaultList> rules = g_faults.load(std::memory_order_acquire);
    int32_t code = 0;
    for (const std::shared_ptr<FaultRule> &rule : *rules) {
        if (!Matches(*rule, query)) continue;
        uint32_t n = rule->matched.fetch_add(1, std::memory_order_relaxed) + 1;
        bool fires = n > rule->skip && (rule->count == 0 || n - rule->skip <= rule->count);
        if (fires && code == 0) code = rule->code;
    }
    return code;
}

int32_t CheckFaults(uint32_t ordinal)
{
    FaultQuery query;
    query.ordinal = ordinal;
    return CheckFaults(query);
}

void AddFaultRules(const std::vector<std::shared_ptr<FaultRule>> &rules)
{
    if (rules.empty()) return;
    std::lock_guard<std::mutex> lock(g_faults_writer);
    auto list = std::make_shared<FaultList>(*g_faults.load());
    list->insert(list->end(), rules.begin(), rules.end());
    g_faults.store(std::move(list), std::memory_order_release);
    g_any_faults.store(true, std::memory_order_release);
}

} // namespace dirwin32

extern "C" void DirSimClearFaults(void)
{
    std::lock_guard<std::mutex> lock(dirwin32::g_faults_writer);
    dirwin32::g_any_faults.store(false, std::memory_order_release);
    dirwin32::g_faults.store(std::make_shared<const dirwin32::FaultList>(), std::memory_order_release);
}
