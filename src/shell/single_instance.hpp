// single_instance: one application instance per user and data folder. The first start
// holds an abstract Unix socket named after the user id and a hash of the data folder;
// a second start connects, forwards its arguments and working folder, and exits 0.
// Instances on different data folders (XDG_DATA_HOME) never meet. An instance whose exit has
// begun answers so: the second start then waits for the name to come free (at most 10 s) and
// becomes the instance itself, rather than handing its start to a process about to end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace qm::shell {

class SingleInstance {
public:
    using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;
    using Exiting = std::function<bool()>;  // this instance's exit has begun

    // The guard of the first instance, or nullptr when another instance holds the
    // name (the arguments were forwarded to it).
    static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& data_dir,
                                                   const std::vector<std::string>& args, OnSecond on_second,
                                                   Exiting exiting = {});
    ~SingleInstance();

    static std::string socket_name(const std::filesystem::path& data_dir);

private:
    SingleInstance() = default;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread* thread_ = nullptr;
};

}  // namespace qm::shell
