// A program that asks its questions on its controlling terminal, as a
// remote shell asks for a password, for the tests of the terminal relay.
// Each argument is a step:
//   ask:TEXT  writes TEXT on the terminal, reads a line there and prints
//             "got:" and the line on standard output;
//   say:TEXT  writes TEXT on the terminal;
//   print:TEXT prints TEXT and a line feed on standard output.
// It ends itself after a while, so that a relay that never answers cannot
// keep a test waiting.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::cerr << "terminal_prompter: no answer, giving up\n";
    std::_Exit(3);
  }).detach();
  for (int i = 1; i < argc; i++) {
    std::string step = argv[i];
    std::string kind = step.substr(0, step.find(':'));
    std::string text = step.substr(kind.size() + 1);
    if (kind == "print") {
      std::cout << text << "\n" << std::flush;
      continue;
    }
    // Opened anew at each step, as a shell opens its terminal to ask.
    std::ofstream out("/dev/tty");
    if (!out) {
      std::cerr << "terminal_prompter: no terminal\n";
      return 1;
    }
    out << text << std::flush;
    if (kind == "ask") {
      std::ifstream in("/dev/tty");
      std::string line;
      if (!in || !std::getline(in, line)) {
        std::cerr << "terminal_prompter: no answer\n";
        return 1;
      }
      std::cout << "got:" << line << "\n" << std::flush;
    }
  }
  return 0;
}
