// The collector of containers that hold one another: shared pointers never free a cycle.
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

namespace {

// A container that had a container stored into it: only through such a store can a cycle form.
// Held weakly: a candidate that goes away by its count alone needs nothing more.
struct CycleCandidate {
    std::weak_ptr<void> payload;
    bool isMap = false;
};

struct CycleRegistry {
    std::unordered_map<const void*, CycleCandidate> candidates;
    // The candidates left by the last run: the next run waits until they grew by the factor.
    size_t liveAfterLastRun = 0;
    size_t addedSinceLastRun = 0;
    bool isCollecting = false;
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
    if (! member.fPayload || (member.fType != OMType::Array && member.fType != OMType::Map)) {
        return;
    }
    CycleRegistry& registry = tCycles;
    auto [entry, isNew] = registry.candidates.try_emplace(member.fPayload.get());
    if (! isNew && ! entry->second.payload.expired()) {
        return;
    }
    entry->second.payload = member.fPayload;
    entry->second.isMap = member.fType == OMType::Map;
    ++registry.addedSinceLastRun;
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
    if (isTaskEnd || (size >= CYCLE_MIN_CANDIDATES && size >= CYCLE_GROWTH_FACTOR * registry.liveAfterLastRun)) {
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
        struct ContainerVertex {
            void* payload;
            bool isMap;
            long strong;
            long internal = 0;
            bool isLive = false;
        };
        struct NodeVertex {
            long strong;
            long internal = 0;
            bool isLive = false;
            size_t container;  // the vertex of the node's own container, or npos
        };
        constexpr size_t npos = static_cast<size_t>(-1);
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
        for (auto entry = registry.candidates.begin(); entry != registry.candidates.end();) {
            const long strong = entry->second.payload.use_count();
            if (strong == 0) {
                entry = registry.candidates.erase(entry);
                continue;
            }
            addContainer(const_cast<void*>(entry->first), entry->second.isMap, strong);
            ++entry;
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
        for (size_t i = 0; i < containers.size(); ++i) {
            forEachMember(containers[i], [&](const IOMNodePtr& member) {
                if (! member) {
                    return;
                }
                auto [entry, isNew] = nodeIndex.try_emplace(member.get(), nodes.size());
                if (isNew) {
                    size_t container = npos;
                    const OMStored* stored = member->asStored();
                    if (stored && stored->fPayload && (stored->fType == OMType::Array || stored->fType == OMType::Map)) {
                        container = addContainer(stored->fPayload.get(), stored->fType == OMType::Map,
                                                 stored->fPayload.use_count());
                        ++containers[container].internal;
                    }
                    nodes.push_back({member.use_count(), 0, false, container});
                }
                ++nodes[entry->second].internal;
            });
        }
        // What is held from outside, and everything it reaches, lives.
        std::vector<size_t> liveContainers;
        auto markNode = [&](size_t node) {
            if (nodes[node].isLive) {
                return;
            }
            nodes[node].isLive = true;
            const size_t container = nodes[node].container;
            if (container != npos && ! containers[container].isLive) {
                containers[container].isLive = true;
                liveContainers.push_back(container);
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
                if (member) {
                    markNode(nodeIndex.at(member.get()));
                }
            });
        }
        // The garbage gives its members up; they go when the last of them is released, after
        // the graph is no longer read.
        std::vector<IOMNodeArray> releasedArrays;
        std::vector<IOMNodeMap> releasedMaps;
        for (const ContainerVertex& container : containers) {
            if (container.isLive) {
                continue;
            }
            ++retVal;
            registry.candidates.erase(container.payload);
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
        registry.liveAfterLastRun = registry.candidates.size();
        registry.addedSinceLastRun = 0;
        releasedArrays.clear();
        releasedMaps.clear();
        registry.isCollecting = false;
    VTL_CATCH
    tCycles.isCollecting = false;
    return retVal;
}

} // namespace Vtl
