// sample-host: the demo's stand-in for a maker's product. The demo packs it into a zip release and
// names it as the program the updater starts again after the install. It prints the arguments it
// was started with and the release that the update installed into ~/Downloads/SampleHost.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char* argv[])
{
    std::cout << "sample-host: started with " << argc - 1 << " argument(s)\n";
    for (int i = 0; i < argc; ++i)
        std::cout << "  argv[" << i << "] = " << argv[i] << "\n";
    const char* home = std::getenv("HOME");
    std::ifstream version(std::string(home ? home : "") + "/Downloads/SampleHost/VERSION");
    std::string installed;
    if (std::getline(version, installed))
        std::cout << "sample-host: installed release " << installed << "\n";
    else
        std::cout << "sample-host: no installed release found\n";
    return 0;
}
