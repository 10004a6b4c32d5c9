/*
 * Starts and stops a local TLS object store for tests, with the certificates it serves and the
 * settings a client needs to reach it. certificates() creates a test CA and a localhost
 * certificate signed by it in a fresh temporary folder the first time it is called, then hands the
 * same files to every later caller. Each TestStore spawns the Python server with that certificate,
 * the fixed key pair and a mode, waits for the server to write its port file, and stops it with
 * SIGTERM when destroyed. requests() reads the server's request log, and settingsText() builds the
 * JSON settings that point a client at the store and its CA file.
 */
#pragma once
// The loopback object store of the bug-report upload tests and benchmarks: a test CA and a
// "localhost" certificate it signed (made once per process with openssl), and
// tests/app/s3_test_server.py serving TLS on 127.0.0.1 while a TestStore lives.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


extern char** environ;

namespace s3_test {

inline constexpr const char* kAccessKey = "AKIDEXAMPLE000000000";
inline constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// mkdtemp replaces the trailing "XXXXXX" in place, so afterwards pattern holds the path of the
// folder it created; if creation fails, this throws.
inline std::string makeFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

// A missing or unreadable file gives an empty string rather than an exception.
inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TestCertificates {
  std::string folder, caFile, cert, key;
  TestCertificates() {
    folder = makeFolder("s3-certs");
    caFile = folder + "/ca.pem";
    cert = folder + "/localhost.pem";
    key = folder + "/localhost.key";
    const std::string commands =
        "cd '" + folder + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' && "
        "openssl req -newkey rsa:2048 -nodes -keyout localhost.key -out localhost.csr -subj '/CN=localhost' && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out localhost.pem "
        "-days 2 -extfile ext.cnf";
    // Each openssl step is chained with &&, so a failure at any step gives a nonzero status and
    // the constructor throws; the tool's output is discarded.
    if (std::system((commands + " > /dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
  }
};

inline const TestCertificates& certificates() {
  // As a function-local static it is built on the first call and shared by every later caller in
  // the process; if its constructor throws, the next call tries again.
  static TestCertificates made;
  return made;
}

// The store in one of its modes: "ok", "deny" or "silent".
class TestStore {
 public:
  explicit TestStore(const std::string& mode) {
    folder = makeFolder("s3-store");
    log = folder + "/requests.log";
    const std::string portFile = folder + "/port";
    std::vector<std::string> arguments = {"python3", PELMORA_S3_TEST_SERVER, "--cert", certificates().cert,
                                          "--key", certificates().key, "--port-file", portFile, "--log", log,
                                          "--mode", mode, "--access-key", kAccessKey, "--secret-key", kSecretKey};
    std::vector<char*> argv;
    // Each pointer points into a string in arguments, which must stay alive until posix_spawn has
    // started the child.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The interpreter is run from this fixed path; the "python3" in argv is only the name the
    // child sees as argv[0].
    if (posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the test store");
    }
    // Polls up to 400 times at 50 ms intervals, so it waits at most 20 s for the server to report
    // its port.
    for (int i = 0; i < 400 && !std::filesystem::exists(portFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If the port file never appeared, readText returns "" and std::stoi throws, so the
    // constructor fails.
    port = std::stoi(readText(portFile));
  }
  // waitpid reaps the stopped server, so it does not linger as a zombie.
  ~TestStore() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // A copy would signal and wait for the same pid a second time.
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;
  // One line per request: "<path> <bytes> <signature ok> <payload ok>".
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The upload settings naming this store under `host`.
  std::string settingsText(const std::string& host = "localhost", const std::string& secret = kSecretKey) const {
    return "{\"host\": \"" + host + "\", \"port\": " + std::to_string(port) + ", \"accessKeyID\": \"" + kAccessKey +
           "\", \"secretAccessKey\": \"" + secret + "\", \"caFile\": \"" + certificates().caFile + "\"}";
  }

  std::string folder, log;
  // Stays -1 unless posix_spawn succeeds.
  pid_t pid = -1;
  int port = 0;
};

}  // namespace s3_test
