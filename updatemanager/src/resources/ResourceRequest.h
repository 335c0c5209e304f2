#pragma once
// ResourceRequest: the update manager's questions to the resource server ("what is the latest
// release of these products?"), one request per product type. Ask puts them on the calling thread;
// a ResourceRequest object puts them on a worker thread of its own, so that the thread that owns
// the manager (the window's) goes on while the server answers, and collects the answers for that
// thread to take once the worker is done.
//
// Threads: the owner constructs, polls IsDone, takes the answers and destroys; the worker only
// asks and fills the answers, which the owner reads only after IsDone (stored after them). Stop
// may be called from any thread. The destructor stops the request and joins the worker, which
// ends within one wait slice of the HTTP client whatever the server does (a name lookup in
// progress excepted).

#include "resources/HttpResourceClient.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Vandrel::UpdateManager {

class ResourceRequest {
public:
    using IdsByType = std::map<std::string, std::vector<std::string>>;
    using Headers = std::map<std::string, std::string>;
    // The "resources" list of each type's answer (only the answers that have one).
    using Answers = std::vector<std::pair<std::string, boost::property_tree::ptree>>;

    struct Question {
        std::string host;
        std::string platform;
        IdsByType idsByType;
        Headers headers;
        std::string selector = "latest";  // the last path segment: "latest" (stable) or a channel
    };

    // Asks `question` with `client`, type by type; the failures are logged. A connection failure,
    // a server text that is no URL or a stop ends the questions that remain. Everything, the keys
    // document included, must be done within ResourceAnswerTimeoutSetting() of the start. `reached`,
    // when given, is set once the server answered a question with any status.
    static Answers Ask(HttpResourceClient& client, const Question& question, bool* reached = nullptr);

    // Starts the worker that asks `question`.
    explicit ResourceRequest(Question question);
    ~ResourceRequest();
    ResourceRequest(const ResourceRequest&) = delete;
    ResourceRequest& operator=(const ResourceRequest&) = delete;

    // Any thread: ends the questions within one wait slice; the answers then hold what came before.
    void Stop() { mClient.Stop(); }
    // The worker has ended.
    bool IsDone() const { return mDone.load(); }
    // The owner, once IsDone: the answers, moved out.
    Answers TakeAnswers() { return std::move(mAnswers); }
    // The owner, once IsDone: whether the server answered a question (with any status).
    bool Reached() const { return mReached; }
    const Question& GetQuestion() const { return mQuestion; }

private:
    const Question mQuestion;
    HttpResourceClient mClient;
    Answers mAnswers;
    bool mReached = false;  // the worker's until IsDone
    std::atomic<bool> mDone{false};
    std::thread mWorker;  // last: started once everything it uses exists
};

}  // namespace Vandrel::UpdateManager
