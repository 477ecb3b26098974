// tessel-host: a command-line host for the minidriver. Each subcommand is one entry of the table below.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/VersionInfo.h"

namespace {

// Prints the product and its versions, as the main job's first output.
int mainJob(int, char**)
{
    const scframework::platform::BuildVersion& v = scframework::platform::buildVersion();
    std::printf("%s %s (file version %s)\n", v.productName, v.productVersion, v.fileVersion);
    return 0;
}

int version(int, char**)
{
    const scframework::platform::BuildVersion& v = scframework::platform::buildVersion();
    std::printf("%s\n", v.productVersion);
    return 0;
}

struct Command
{
    const char* name;
    const char* help;
    int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"main-job", "print the product name and version", mainJob},
    {"version", "print the product version", version},
};

int usage(FILE* out)
{
    std::fprintf(out, "usage: tessel-host <command> [arguments]\n\ncommands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-12s %s\n", c.name, c.help);
    return out == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage(stderr);
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)
        return usage(stdout);
    for (const Command& c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    std::fprintf(stderr, "tessel-host: unknown command '%s'\n", argv[1]);
    return usage(stderr);
}
