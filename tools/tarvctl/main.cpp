// SPDX-License-Identifier: GPL-2.0
// tarvctl: policy sets and flow marks of the tarv module, from the shell.
#include <iostream>

#include "cli.hpp"

int main(int argc, char **argv)
{
	tarvctl::environment env = tarvctl::system_environment(std::cout, std::cerr);
	return tarvctl::run(std::vector<std::string>(argv + 1, argv + argc), env);
}
