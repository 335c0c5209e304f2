// Stand-in for open: "open [-W] FILE" hands FILE to the program named by "handler=" in open.conf
// beside this tool (run as "handler FILE", never through a shell); with -W it waits until that program
// ends. Without a handler it prints "open: FILE" and succeeds. A missing FILE is an error (exit 1).

#include "Process.h"
#include "StandInSupport.h"

#include <sys/stat.h>

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    int first = 1;
    bool wait = false;
    if (argc > 1 && std::strcmp(argv[1], "-W") == 0) {
        wait = true;
        first = 2;
    }
    if (argc != first + 1) {
        std::cerr << "usage: open [-W] FILE" << std::endl;
        return 1;
    }
    const std::string file = argv[first];
    struct stat info;
    if (stat(file.c_str(), &info) != 0) {
        std::cerr << "The file " << file << " does not exist." << std::endl;
        return 1;
    }
    const auto settings = Vandrel::SystemTools::ReadToolSettings("open");
    const auto handler = settings.find("handler");
    if (handler == settings.end() || handler->second.empty()) {
        std::cout << "open: " << file << std::endl;
        return 0;
    }
    const std::vector<std::string> command = {handler->second, file};
    if (wait) {
        const auto result = Vandrel::Platform::RunProcess(command);
        if (!result.started) {
            std::cerr << "open: cannot run " << handler->second << ": " << result.error << std::endl;
            return 1;
        }
        return 0;
    }
    // Without -W the handler runs on by itself after this tool has ended.
    Vandrel::Platform::ChildProcess handlerProcess;
    if (!handlerProcess.Start(command)) {
        std::cerr << "open: cannot run " << handler->second << ": " << handlerProcess.Result().error << std::endl;
        return 1;
    }
    handlerProcess.Detach();
    return 0;
}
