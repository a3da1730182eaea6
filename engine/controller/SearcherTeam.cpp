/*
 * Splits one block analysis across several searchers. Searcher 0 runs on the calling thread, each
 * later searcher gets a worker thread if one could be started, and the rest run inline.
 * AnalyzeBlock publishes the range under m_lock, advances a round counter to wake the workers, and
 * waits for m_busy to reach zero. CSerializedTreeBuilder forwards each call to its inner builder
 * under one recursive lock, and returns 0 when there is none.
 */
#include "engine/controller/SearcherTeam.h"
#include "engine/utility/SectorReads.h"

#include <system_error>

CSearcherTeam::CSearcherTeam(std::vector<ICompleteFileSystemSearchController*> searchers)
    : m_searchers(std::move(searchers)) {
    // Searchers read for the scan of the thread that made the team: what
    // they cannot read is that scan's.
    const salvor::UnreadableCount count = salvor::CurrentUnreadableCount();
    // Starts at 1 because searcher 0 runs on the caller's thread: with 4 searchers, up to 3
    // threads start, thread k serving searcher k+1.
    for (std::size_t i = 1; i < m_searchers.size(); ++i) {
        try {
            m_threads.emplace_back([this, i, count] {
                const salvor::UnreadableCountScope scope(count);
                Work(i);
            });
        } catch (const std::system_error&) {
            // After a failed start no more threads are tried; AnalyzeBlock runs those searchers
            // inline from index m_threads.size()+1.
            break;
        }
    }
}

CSearcherTeam::~CSearcherTeam() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stop = true;
    }
    m_start.notify_all();
    // Joined only after m_stop is set, so every waiting worker leaves its loop.
    for (std::thread& t : m_threads) t.join();
}

void CSearcherTeam::AnalyzeBlock(long long first, long long count) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_first = first;
        m_count = count;
        // Counts workers only, set before they are woken, so the wait below cannot end early.
        m_busy = m_threads.size();
        ++m_round;
    }
    if (!m_threads.empty()) m_start.notify_all();
    if (!m_searchers.empty()) m_searchers[0]->AnalyzeBlock(first, count);
    // Searchers no thread could be started for.
    for (std::size_t i = m_threads.size() + 1; i < m_searchers.size(); ++i) m_searchers[i]->AnalyzeBlock(first, count);
    std::unique_lock<std::mutex> l(m_lock);
    m_done.wait(l, [this] { return m_busy == 0; });
}

void CSearcherTeam::Work(std::size_t index) {
    std::uint64_t seen = 0;
    for (;;) {
        long long first = 0;
        long long count = 0;
        {
            std::unique_lock<std::mutex> l(m_lock);
            // Comparing rounds, not a flag, makes each worker run each range exactly once, even on
            // a spurious wakeup.
            m_start.wait(l, [&] { return m_stop || m_round != seen; });
            if (m_stop) return;
            seen = m_round;
            first = m_first;
            count = m_count;
        }
        m_searchers[index]->AnalyzeBlock(first, count);
        std::lock_guard<std::mutex> l(m_lock);
        if (--m_busy == 0) m_done.notify_one();
    }
}

int CSerializedTreeBuilder::Initialize(const char* volumeName, IDrirectoryTree* sink, IRecoveryFilter* filter) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    return m_inner ? m_inner->Initialize(volumeName, sink, filter) : 0;
}

int CSerializedTreeBuilder::AddNode(IFileNode* node, _tagSearcherType type) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    return m_inner ? m_inner->AddNode(node, type) : 0;
}

int CSerializedTreeBuilder::AddSearcherInfo(_tagSearcherType type, long long rootId) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    return m_inner ? m_inner->AddSearcherInfo(type, rootId) : 0;
}

int CSerializedTreeBuilder::FlashBuild(_tagSearcherType type) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    return m_inner ? m_inner->FlashBuild(type) : 0;
}

void CSerializedTreeBuilder::SetPartitonDevice(CSearchedPartitionInfo* partition, IStorageDevice* device) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (m_inner) m_inner->SetPartitonDevice(partition, device);
}
