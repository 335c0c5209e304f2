// Writes each of its arguments (argv[0] included) on a line of the file named by RECORD_FILE, after
// what is there already, so that a program started twice shows twice.
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    const char* path = std::getenv("RECORD_FILE");
    if (!path)
        return 2;
    std::FILE* file = std::fopen(path, "a");
    if (!file)
        return 2;
    for (int i = 0; i < argc; ++i)
        std::fprintf(file, "%s\n", argv[i]);
    std::fclose(file);
    return 0;
}
