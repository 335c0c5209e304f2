#pragma once
// InstallThread: the one process-wide worker that runs install and uninstall jobs, one at a time, in
// the order in which they were queued.
//
// The manager's thread hands an Installer to the thread with ScheduleInstall and takes it back, with
// its final status, through PopOutputCommand. Both queues are lock-free single-producer
// single-consumer rings of 32 pointers: the manager's thread is the only producer of the input queue
// and the only consumer of the output queue; the install thread is the other side of each. A full
// queue drops the installer without notice.
//
// Ownership: the installers belong to the manager's product records; the thread never creates or
// deletes one, and while one is queued or running only the install thread writes it.
// The instance is created on first use (CSingleton) and starts its worker at once; ExitAndJoin and
// the destructor stop it after the job in progress, leaving waiting installers unrun.

#include "CSingleton.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Vandrel::UpdateManager {

class Installer;

class InstallThread : public CSingleton<InstallThread> {
    friend class CSingleton<InstallThread>;

public:
    static constexpr std::size_t kQueueCapacity = 32;

    ~InstallThread() override;

    // The thread body: runs queued jobs, idles in 500 ms sleeps, ends when the exit flag is set. A job
    // that throws ends with the status "error" (logged); the thread goes on.
    void Run();

    // Manager's thread: queues `installer` (null is ignored; dropped when 32 are already waiting).
    void ScheduleInstall(Installer* installer);
    // Manager's thread: whether a finished installer is waiting in the output queue.
    bool HasOutputCommand();
    // Manager's thread: the oldest finished installer, or null when there is none.
    Installer* PopOutputCommand();
    // Sets the exit flag and waits until the worker has ended (after its current job, if any).
    void ExitAndJoin();

private:
    InstallThread();
    void RequestExit();
    void Join();
    static void RunJob(Installer& installer);

    using Queue = boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>>;

    std::atomic<bool> mExit{false};
    Queue mInput;
    Queue mOutput;
    std::mutex mIdleMutex;  // only for the idle sleep, so that ExitAndJoin can cut it short
    std::condition_variable mIdleWake;
    std::mutex mJoinMutex;  // ExitAndJoin may be called by the owner and by the destructor
    std::thread mThread;
};

}  // namespace Vandrel::UpdateManager
