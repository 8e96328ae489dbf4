/*
 * Builds the process configuration. ConfigDefaults builds the built-in defaults tree. LoadConfig
 * merges flags, environment, file and defaults and decodes them into a Config record. Init stores
 * that record in processConfig or ends the process with status 2. LoadProcessConfig gathers the
 * real arguments, environment and working directory, so Init and any other caller read the same
 * inputs.
 */
#include "driver/config/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/fmt.h"
#include "base/process_exit.h"
#include "driver/config/config_decode.h"

namespace camdrv::driver {

namespace {

using V = ConfigValue;

// Sets the value at a dotted key, creating the sections on the way.
void SetDefault(V* root, std::string_view key, V value) {
  V* node = root;
  // Each pass takes the text before the next dot as a section, reusing an existing child or adding
  // an empty map. For example, "mq.mqtt.host" walks through mq, then mqtt, and sets host there.
  while (true) {
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) break;
    std::string part(key.substr(0, dot));
    V* child = node->Find(part);
    if (child == nullptr) child = &node->Set(part, V::MakeMap());
    node = child;
    key.remove_prefix(dot + 1);
  }
  // What remains after the last dot names the leaf.
  node->Set(std::string(key), std::move(value));
}

}  // namespace

ConfigValue ConfigDefaults() {
  V d = V::MakeMap();
  SetDefault(&d, "log.level", V::Int(4));
  SetDefault(&d, "log.format", V::Text("json"));
  SetDefault(&d, "log.output", V::Text("stdout"));

  SetDefault(&d, "mq.type", V::Text("mqtt"));
  SetDefault(&d, "mq.timeout", V::Text("60s"));
  SetDefault(&d, "mq.mqtt.host", V::Text(std::string(kDefaultMqttHost)));
  SetDefault(&d, "mq.mqtt.port", V::Int(1883));
  SetDefault(&d, "mq.mqtt.username", V::Text("admin"));
  SetDefault(&d, "mq.mqtt.password", V::Text(""));  // no built-in password
  SetDefault(&d, "mq.mqtt.keepAlive", V::Int(60));
  SetDefault(&d, "mq.mqtt.connectTimeout", V::Int(20));
  SetDefault(&d, "mq.mqtt.protocolVersion", V::Int(4));
  SetDefault(&d, "mq.rabbit.host", V::Text(std::string(kDefaultAmqpHost)));
  SetDefault(&d, "mq.rabbit.port", V::Int(5672));
  SetDefault(&d, "mq.rabbit.username", V::Text("admin"));
  SetDefault(&d, "mq.rabbit.password", V::Text(""));
  SetDefault(&d, "mq.kafka.brokers", V::MakeList({V::Text(std::string(kDefaultKafkaBroker))}));

  SetDefault(&d, "driverGrpc.host", V::Text(std::string(kDefaultDriverServiceHost)));
  SetDefault(&d, "driverGrpc.port", V::Int(9224));
  SetDefault(&d, "driverGrpc.health.requestTime", V::Text("10s"));
  SetDefault(&d, "driverGrpc.health.retry", V::Int(3));
  SetDefault(&d, "driverGrpc.stream.heartbeat", V::Text("30s"));
  SetDefault(&d, "driverGrpc.waitTime", V::Text("5s"));
  SetDefault(&d, "driverGrpc.timeout", V::Text("600s"));
  SetDefault(&d, "driverGrpc.limit", V::Int(100));
  return d;
}

ConfigLoad LoadConfig(const std::vector<std::string>& args, const EnvLookup& env, std::string_view cwd) {
  ConfigLoad out;
  out.flags = ParseFlags(ProcessFlags(), args);
  // On a flag failure nothing else is read, and the caller must look at flags, not err.
  if (!out.flags.ok()) return out;

  // The folder comes from the flag alone, never from the environment or the file.
  std::vector<std::string> folders;
  // An empty resolved folder adds no entry, so FindConfigFile gets an empty list.
  if (std::string folder = ResolveConfigFolder(out.flags.Find("config")->value, env, cwd); !folder.empty()) {
    folders.push_back(std::move(folder));
  }
  FileSearch found = FindConfigFile(folders);
  if (!found.ok()) {
    out.err = base::Errorf("读取配置错误: %w", base::New(found.error));
    return out;
  }
  FileRead file = ReadConfigFile(found.path);
  if (!file.ok()) {
    out.err = base::Errorf("读取配置错误: %w", base::New(file.error));
    return out;
  }

  ConfigSources src;
  src.flags = BindFlags(out.flags);
  src.env = env;
  src.file = std::move(file.tree);
  src.defaults = LowerKeys(ConfigDefaults());
  // The decoder fills only the fields whose keys have a value, so the record must start
  // with every field at zero: the logger's own defaults would otherwise survive a
  // section that the environment hides (LOG).
  out.config.Log = logger::Config{.Level = 0, .Format = {}, .Output = {}};
  // Decode errors are gathered and reported together as one error, and the partly filled record is
  // still returned.
  std::vector<std::string> errors = DecodeRecord(MergeSources(src), &out.config);
  if (!errors.empty()) {
    out.err = base::Errorf("配置解析错误: %w", base::New(DecodeErrorText(std::move(errors))));
  }
  return out;
}

Config processConfig;

void FailStartup(std::string_view message) {
  std::string line = "panic: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  base::Exit(2);
}

ConfigLoad LoadProcessConfig(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argv[0] is skipped because LoadConfig takes only the arguments after the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string cwd;
  // getcwd with a null buffer allocates the path, which is freed here. If the call fails, cwd
  // stays empty.
  if (char* p = getcwd(nullptr, 0)) {
    cwd = p;
    std::free(p);
  }
  return LoadConfig(args, ProcessEnvironment(), cwd);
}

void Init(int argc, const char* const* argv) {
  // The usage text names the program, falling back to a fixed name when argv has none.
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "camera-driver";
  ConfigLoad load = LoadProcessConfig(argc, argv);
  if (!load.flags.ok()) {
    // The usage goes to standard error, and the error or help text goes to standard output.
    FlagFailureOutput out = FlagFailure(program, ProcessFlags(), load.flags);
    std::fwrite(out.stderr_text.data(), 1, out.stderr_text.size(), stderr);
    std::fwrite(out.stdout_text.data(), 1, out.stdout_text.size(), stdout);
    base::Exit(2);
  }
  if (load.err) FailStartup(load.err.Message());
  // processConfig is assigned only after both failure checks have passed.
  processConfig = std::move(load.config);
}

}  // namespace camdrv::driver
