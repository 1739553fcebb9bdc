// export_commands OUT.json: writes the command table (names, argument keys, types and
// whether they are required) for the page's tests.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "app/shell/commands.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: export_commands OUT.json\n";
        return 2;
    }
    std::string out = argv[1], tmp = out + ".tmp";
    {
        std::ofstream file(tmp, std::ios::trunc);
        file << velmora::shell::export_command_table().dump(2) << "\n";
        if (!file) {
            std::cerr << "export_commands: cannot write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::cerr << "export_commands: cannot rename " << tmp << "\n";
        return 1;
    }
    return 0;
}
