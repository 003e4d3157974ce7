// The collector of containers that hold one another: shared pointers never free a cycle.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

namespace {

// A container that had a container stored into it: only through such a store can a cycle form.
// Held weakly: a candidate that goes away by its count alone needs nothing more.
struct CycleCandidate {
    std::weak_ptr<void> payload;
    const void* address = nullptr;
    bool isMap = false;
};

struct CycleRegistry {
    // In the order noted, a container possibly more than once: a run keeps each live one once.
    std::vector<CycleCandidate> candidates;
    // The candidates left by the last run: the next run waits until they grew by the factor.
    size_t liveAfterLastRun = 0;
    size_t addedSinceLastRun = 0;
    bool isCollecting = false;
    size_t compactAt = 65536;
    // AcyclicStores alive on this thread.
    unsigned acyclicStores = 0;
};

// Nodes are made on the runtime thread (and on threads of their own in tests): each thread keeps
// its own candidates.
thread_local CycleRegistry tCycles;

// A run when the candidates grew by this factor since the last one, and not below the minimum
// (so that a program with few nested containers never pays for a run before its tasks end).
constexpr size_t CYCLE_GROWTH_FACTOR = 2;
constexpr size_t CYCLE_MIN_CANDIDATES = 4096;

} // namespace

void OMStored::noteCycleCandidate(const OMStored& member)
{
    if (! member.payload() || (member.fType != OMType::Array && member.fType != OMType::Map)) {
        return;
    }
    CycleRegistry& registry = tCycles;
    if (registry.acyclicStores > 0) {
        return;
    }
    // The same container stored again and again (a.push(a) in a loop) is noted once.
    if (! registry.candidates.empty() && registry.candidates.back().address == member.payload().get()) {
        return;
    }
    // Where no run comes (no task between the stores), the candidates that went by their count
    // alone are dropped when the list doubled: that frees nothing but the list's own entries.
    if (registry.candidates.size() >= registry.compactAt) {
        std::erase_if(registry.candidates, [](const CycleCandidate& c) { return c.payload.expired(); });
        registry.compactAt = std::max(CYCLE_MIN_CANDIDATES, 2 * registry.candidates.size());
    }
    registry.candidates.push_back({member.payload(), member.payload().get(), member.fType == OMType::Map});
    ++registry.addedSinceLastRun;
}

OMStored::AcyclicStores::AcyclicStores()
{
    ++tCycles.acyclicStores;
}

OMStored::AcyclicStores::~AcyclicStores()
{
    --tCycles.acyclicStores;
}

size_t OMStored::getCycleCandidateCount()
{
    return tCycles.candidates.size();
}

void OMStored::collectCyclesIfDue(bool isTaskEnd)
{
    const CycleRegistry& registry = tCycles;
    if (registry.addedSinceLastRun == 0) {
        return;
    }
    const size_t size = registry.candidates.size();
    // At a task's end a run is due for what the task added, unless the candidates that lived on
    // are so many that it would scan far more than was added (they wait for the growth).
    const bool isDueAtTaskEnd = isTaskEnd && (registry.liveAfterLastRun < CYCLE_MIN_CANDIDATES ||
                                              registry.addedSinceLastRun * 4 >= registry.liveAfterLastRun);
    if (isDueAtTaskEnd || (size >= CYCLE_MIN_CANDIDATES && size >= CYCLE_GROWTH_FACTOR * registry.liveAfterLastRun)) {
        collectCycles();
    }
}

// Trial deletion: the graph is every container reachable from the candidates, with the nodes
// that their members are. A vertex whose strong count exceeds the references the graph itself
// holds is held from outside; so is everything it reaches. The rest only holds itself: its
// containers are emptied, and their members go with the last reference.
size_t OMStored::collectCycles()
{
    size_t retVal = 0;
    VTL_TRY
        CycleRegistry& registry = tCycles;
        if (registry.isCollecting) {
            break;
        }
        registry.isCollecting = true;
        constexpr size_t npos = static_cast<size_t>(-1);
        struct ContainerVertex {
            void* payload;
            bool isMap;
            long strong;
            long internal = 0;
            bool isLive = false;
            size_t candidate = npos;  // its entry among the candidates, when it is one
        };
        struct NodeVertex {
            long strong;
            long internal = 0;
            bool isLive = false;
            size_t container;  // the vertex of the node's own container, or npos
            size_t parent = npos;  // a scope's parent scope, which it holds besides its map
        };
        std::vector<ContainerVertex> containers;
        std::unordered_map<const void*, size_t> containerIndex;
        std::vector<NodeVertex> nodes;
        std::unordered_map<const IOMNode*, size_t> nodeIndex;

        auto addContainer = [&](void* payload, bool isMap, long strong) {
            auto [entry, isNew] = containerIndex.try_emplace(payload, containers.size());
            if (isNew) {
                containers.push_back({payload, isMap, strong});
            }
            return entry->second;
        };
        containers.reserve(registry.candidates.size());
        containerIndex.reserve(registry.candidates.size());
        for (size_t i = 0; i < registry.candidates.size(); ++i) {
            const CycleCandidate& candidate = registry.candidates[i];
            const long strong = candidate.payload.use_count();
            if (strong == 0) {
                continue;
            }
            const size_t vertex = addContainer(const_cast<void*>(candidate.address), candidate.isMap, strong);
            if (containers[vertex].candidate == npos) {
                containers[vertex].candidate = i;
            }
        }
        // Every member of every container in the graph, counted once per reference.
        auto forEachMember = [](const ContainerVertex& container, auto&& visit) {
            if (container.isMap) {
                for (const auto& entry : *static_cast<const IOMNodeMap*>(container.payload)) {
                    visit(entry.second);
                }
            }
            else {
                for (const IOMNodePtr& member : *static_cast<const IOMNodeArray*>(container.payload)) {
                    visit(member);
                }
            }
        };
        // Only members that hold a container can link containers: the others need no vertex.
        auto heldContainer = [](const IOMNodePtr& member) -> const OMStored* {
            const OMStored* stored = member ? member->asStored() : nullptr;
            return stored && stored->payload() && (stored->fType == OMType::Array || stored->fType == OMType::Map)
                       ? stored
                       : nullptr;
        };
        // A node's vertex, made on first sight with the strong count its holders (strong) give it.
        auto addNode = [&](const IOMNode* node, const OMStored& stored, long strong) {
            auto [entry, isNew] = nodeIndex.try_emplace(node, nodes.size());
            if (isNew) {
                size_t container = npos;
                if (stored.payload() && (stored.fType == OMType::Array || stored.fType == OMType::Map)) {
                    container = addContainer(stored.payload().get(), stored.fType == OMType::Map,
                                             stored.payload().use_count());
                    ++containers[container].internal;
                }
                nodes.push_back({strong, 0, false, container});
            }
            ++nodes[entry->second].internal;
            return std::pair(entry->second, isNew);
        };
        for (size_t i = 0; i < containers.size(); ++i) {
            forEachMember(containers[i], [&](const IOMNodePtr& member) {
                const OMStored* stored = heldContainer(member);
                if (! stored) {
                    return;
                }
                auto [vertex, isNew] = addNode(member.get(), *stored, member.use_count());
                // A scope kept in a container (a reference to a call's variables) holds its
                // parents as well, so a cycle can run through them: they join the graph.
                const OMScope* scope = isNew && stored->holdsVariables() ? dynamic_cast<const OMScope*>(stored) : nullptr;
                while (scope) {
                    const OMScopePtr parent = scope->getParentScope();
                    if (! parent) {
                        break;
                    }
                    // Less the copy just taken.
                    auto [parentVertex, isParentNew] = addNode(parent.get(), *parent, parent.use_count() - 1);
                    nodes[vertex].parent = parentVertex;
                    vertex = parentVertex;
                    scope = isParentNew ? parent.get() : nullptr;
                }
            });
        }
        // What is held from outside, and everything it reaches, lives.
        std::vector<size_t> liveContainers;
        auto markNode = [&](size_t node) {
            for (; node != npos && ! nodes[node].isLive; node = nodes[node].parent) {
                nodes[node].isLive = true;
                const size_t container = nodes[node].container;
                if (container != npos && ! containers[container].isLive) {
                    containers[container].isLive = true;
                    liveContainers.push_back(container);
                }
            }
        };
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].strong > nodes[i].internal) {
                markNode(i);
            }
        }
        for (size_t i = 0; i < containers.size(); ++i) {
            if (containers[i].strong > containers[i].internal && ! containers[i].isLive) {
                containers[i].isLive = true;
                liveContainers.push_back(i);
            }
        }
        while (! liveContainers.empty()) {
            const size_t container = liveContainers.back();
            liveContainers.pop_back();
            forEachMember(containers[container], [&](const IOMNodePtr& member) {
                if (heldContainer(member)) {
                    markNode(nodeIndex.at(member.get()));
                }
            });
        }
        // The garbage gives its members up; they go when the last of them is released, after
        // the graph is no longer read.
        std::vector<IOMNodeArray> releasedArrays;
        std::vector<IOMNodeMap> releasedMaps;
        std::vector<CycleCandidate> kept;
        for (const ContainerVertex& container : containers) {
            if (container.isLive) {
                if (container.candidate != npos) {
                    kept.push_back(std::move(registry.candidates[container.candidate]));
                }
                continue;
            }
            ++retVal;
            if (container.isMap) {
                releasedMaps.emplace_back(std::move(*static_cast<IOMNodeMap*>(container.payload)));
                static_cast<IOMNodeMap*>(container.payload)->clear();
            }
            else {
                releasedArrays.emplace_back(std::move(*static_cast<IOMNodeArray*>(container.payload)));
                static_cast<IOMNodeArray*>(container.payload)->clear();
            }
        }
        nodeIndex.clear();
        containerIndex.clear();
        registry.candidates = std::move(kept);
        registry.liveAfterLastRun = registry.candidates.size();
        registry.compactAt = std::max(CYCLE_MIN_CANDIDATES, 2 * registry.candidates.size());
        registry.addedSinceLastRun = 0;
        releasedArrays.clear();
        releasedMaps.clear();
        registry.isCollecting = false;
    VTL_CATCH
    tCycles.isCollecting = false;
    return retVal;
}

} // namespace Vtl
