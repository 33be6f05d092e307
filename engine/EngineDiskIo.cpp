#include "engine/EngineDiskIo.h"

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lt = libtorrent;

namespace {

using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;

constexpr std::chrono::milliseconds kNap{2};
// Queued bytes that wake a napping worker at once.
constexpr int64_t kWakeBytes = 256 * 1024;

// The library's POSIX back-end does each job at once on the thread that asks,
// which is the library's network thread: a slow disk would stall every peer
// and every call the program makes into the library. Here its jobs run in
// order on a thread of their own instead, and its answers still reach the
// network thread. A block to write is copied (the caller's buffer is not
// kept), and blocks of a piece that wait one after the other are written
// together; past the library's limit of queued bytes the peer is told to
// wait, and told to go on once the queue has drained to half of it.
//
// The back-end's storage also starts without the file priorities the torrent
// was made with, so it would make every file, link entries kept from being
// made included: they are handed over as the storage is made, before its
// files are checked or created.
class EngineDiskIo final : public lt::disk_interface {
public:
    EngineDiskIo(lt::io_context& ios, lt::settings_interface const& settings, std::unique_ptr<lt::disk_interface> inner)
        : ios(ios), settings(settings), inner(std::move(inner)), worker([this] { Run(); })
    {
    }

    ~EngineDiskIo() override { Stop(); }

    lt::storage_holder new_torrent(lt::storage_params const& params, std::shared_ptr<void> const& torrent) override
    {
        const lt::storage_index_t index = Call([&] {
            lt::storage_holder holder = inner->new_torrent(params, torrent);
            const lt::storage_index_t made = static_cast<lt::storage_index_t>(holder);
            if (!params.priorities.empty()) {
                inner->async_set_file_priority(made, Priorities(params.priorities),
                                               [](lt::storage_error const&, Priorities) {});
            }
            holders[made] = std::move(holder);
            return made;
        });
        return lt::storage_holder(index, *this);
    }

    void remove_torrent(lt::storage_index_t storage) override
    {
        Post([this, storage] { holders.erase(storage); });
    }

    void async_read(lt::storage_index_t storage, lt::peer_request const& request,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                    lt::disk_job_flags_t flags) override
    {
        Post([this, storage, request, handler = std::move(handler), flags]() mutable {
            inner->async_read(storage, request, std::move(handler), flags);
        });
    }

    bool async_write(lt::storage_index_t storage, lt::peer_request const& request, char const* buffer,
                     std::shared_ptr<lt::disk_observer> observer, std::function<void(lt::storage_error const&)> handler,
                     lt::disk_job_flags_t flags) override
    {
        const int64_t queued = queuedBytes += request.length;
        bool wake = queued >= kWakeBytes;
        {
            std::lock_guard<std::mutex> guard(jobsLock);
            Job job;
            job.write = std::make_unique<WriteJob>(
                WriteJob{storage, request, std::vector<char>(buffer, buffer + request.length), {}, flags});
            job.write->handlers.push_back(std::move(handler));
            jobs.push_back(std::move(job));
            wake = wake || asleep;
        }
        // A worker taking a nap picks the block up when it ends (see Run).
        if (wake) jobsChanged.notify_one();
        if (queued <= settings.get_int(lt::settings_pack::max_queued_disk_bytes)) return false;
        std::lock_guard<std::mutex> guard(observersLock);
        if (observer) waiting.push_back(observer);
        return true;
    }

    void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                    lt::disk_job_flags_t flags,
                    std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler) override
    {
        Post([this, storage, piece, v2, flags, handler = std::move(handler)]() mutable {
            inner->async_hash(storage, piece, v2, flags, std::move(handler));
        });
    }

    void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                     std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler) override
    {
        Post([this, storage, piece, offset, flags, handler = std::move(handler)]() mutable {
            inner->async_hash2(storage, piece, offset, flags, std::move(handler));
        });
    }

    void async_move_storage(lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
                            std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler) override
    {
        Post([this, storage, path = std::move(path), flags, handler = std::move(handler)]() mutable {
            inner->async_move_storage(storage, std::move(path), flags, std::move(handler));
        });
    }

    void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override
    {
        Post([this, storage, handler = std::move(handler)]() mutable {
            inner->async_release_files(storage, std::move(handler));
        });
    }

    void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume,
                           lt::aux::vector<std::string, lt::file_index_t> links,
                           std::function<void(lt::status_t, lt::storage_error const&)> handler) override
    {
        Post([this, storage, resume, links = std::move(links), handler = std::move(handler)]() mutable {
            inner->async_check_files(storage, resume, std::move(links), std::move(handler));
        });
    }

    void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override
    {
        Post([this, storage, handler = std::move(handler)]() mutable {
            inner->async_stop_torrent(storage, std::move(handler));
        });
    }

    void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                           std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler) override
    {
        Post([this, storage, index, name = std::move(name), handler = std::move(handler)]() mutable {
            inner->async_rename_file(storage, index, std::move(name), std::move(handler));
        });
    }

    void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                            std::function<void(lt::storage_error const&)> handler) override
    {
        Post([this, storage, options, handler = std::move(handler)]() mutable {
            inner->async_delete_files(storage, options, std::move(handler));
        });
    }

    void async_set_file_priority(lt::storage_index_t storage, Priorities priorities,
                                 std::function<void(lt::storage_error const&, Priorities)> handler) override
    {
        Post([this, storage, priorities = std::move(priorities), handler = std::move(handler)]() mutable {
            inner->async_set_file_priority(storage, std::move(priorities), std::move(handler));
        });
    }

    void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                           std::function<void(lt::piece_index_t)> handler) override
    {
        Post([this, storage, index, handler = std::move(handler)]() mutable {
            inner->async_clear_piece(storage, index, std::move(handler));
        });
    }

    // The back-end keeps no figures, no state of open files and no settings
    // of its own: these are answered at once.
    void update_stats_counters(lt::counters& counters) const override { inner->update_stats_counters(counters); }
    std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }
    void settings_updated() override {}
    void submit_jobs() override {}

    void abort(bool wait) override
    {
        Stop();
        inner->abort(wait);
    }

private:
    // A block to write, or several blocks of one piece that follow each other.
    struct WriteJob {
        lt::storage_index_t storage;
        lt::peer_request request;
        std::vector<char> data;
        std::vector<std::function<void(lt::storage_error const&)>> handlers;
        lt::disk_job_flags_t flags;
    };
    struct Job {
        std::function<void()> run;
        std::unique_ptr<WriteJob> write;
    };

    void Post(std::function<void()> run)
    {
        {
            std::lock_guard<std::mutex> guard(jobsLock);
            jobs.push_back(Job{std::move(run), nullptr});
        }
        jobsChanged.notify_one();
    }

    // Blocks of the same piece queued one after the other go to the disk in
    // one write: the back-end opens and closes the file for every write,
    // which a slow or remote disk makes costly. Called with jobsLock held.
    void TakeFollowingBlocks(WriteJob& write)
    {
        constexpr int kMostBytesAtOnce = 4 * 1024 * 1024;
        while (!jobs.empty() && jobs.front().write) {
            WriteJob& next = *jobs.front().write;
            if (next.storage != write.storage || next.request.piece != write.request.piece ||
                next.request.start != write.request.start + write.request.length || next.flags != write.flags ||
                write.request.length + next.request.length > kMostBytesAtOnce)
                return;
            write.data.insert(write.data.end(), next.data.begin(), next.data.end());
            write.request.length += next.request.length;
            for (auto& handler : next.handlers) write.handlers.push_back(std::move(handler));
            jobs.pop_front();
        }
    }

    void RunWrite(WriteJob& write)
    {
        auto handlers = std::make_shared<std::vector<std::function<void(lt::storage_error const&)>>>(
            std::move(write.handlers));
        inner->async_write(write.storage, write.request, write.data.data(), nullptr,
                           [handlers](lt::storage_error const& error) {
                               for (auto& handler : *handlers) handler(error);
                           },
                           write.flags);
        Written(write.request.length);
    }

    // Runs `job` on the worker after everything queued before it and waits
    // for its result (the worker never waits for the calling thread).
    template <typename Job>
    auto Call(Job job) -> decltype(job())
    {
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
        auto result = task->get_future();
        Post([task] { (*task)(); });
        return result.get();
    }

    void Written(int bytes)
    {
        const int64_t left = queuedBytes -= bytes;
        if (left > settings.get_int(lt::settings_pack::max_queued_disk_bytes) / 2) return;
        std::vector<std::weak_ptr<lt::disk_observer>> ready;
        {
            std::lock_guard<std::mutex> guard(observersLock);
            ready.swap(waiting);
        }
        if (ready.empty()) return;
        lt::post(ios, [ready = std::move(ready)] {
            for (const auto& observer : ready) {
                if (auto alive = observer.lock()) alive->on_disk();
            }
        });
    }

    void Run()
    {
        std::unique_lock<std::mutex> guard(jobsLock);
        auto ready = [&] { return stopping || !jobs.empty(); };
        for (;;) {
            if (!ready()) {
                // A short nap before sleeping: while a download runs, blocks
                // come all the time, and waking the worker for each one
                // costs more than writing it; after the nap it takes (and
                // merges) all that came meanwhile.
                jobsChanged.wait_for(guard, kNap, ready);
                if (!ready()) {
                    asleep = true;
                    jobsChanged.wait(guard, ready);
                    asleep = false;
                }
            }
            if (jobs.empty()) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            if (job.write) TakeFollowingBlocks(*job.write);
            guard.unlock();
            // A job that throws is one failed job, not the end of the others.
            try {
                if (job.write) {
                    RunWrite(*job.write);
                } else {
                    job.run();
                }
            } catch (const std::exception&) {
            }
            guard.lock();
        }
    }

    // Every job queued so far is done, then the worker ends; the storages
    // go with it.
    void Stop()
    {
        if (!worker.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(jobsLock);
            stopping = true;
        }
        jobsChanged.notify_one();
        worker.join();
        holders.clear();
    }

    lt::io_context& ios;
    lt::settings_interface const& settings;
    std::unique_ptr<lt::disk_interface> inner;
    // The back-end's storages, touched by the worker only.
    std::map<lt::storage_index_t, lt::storage_holder> holders;
    std::atomic<int64_t> queuedBytes{0};
    std::mutex observersLock;
    std::vector<std::weak_ptr<lt::disk_observer>> waiting;
    std::mutex jobsLock;
    std::condition_variable jobsChanged;
    std::deque<Job> jobs;
    bool stopping = false;
    // The worker waits without a time bound: a new block must wake it.
    bool asleep = false;
    std::thread worker;
};

}  // namespace

std::unique_ptr<lt::disk_interface> MakeEngineDiskIo(lt::io_context& ios, lt::settings_interface const& settings,
                                                     lt::counters& counters)
{
    return std::make_unique<EngineDiskIo>(ios, settings, lt::posix_disk_io_constructor(ios, settings, counters));
}
