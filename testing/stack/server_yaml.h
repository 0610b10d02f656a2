#pragma once
// The service's configuration document for the local stack: the example
// config/server.example.yaml with run mode "debug", the stack's ports and
// passwords, and every address on 127.0.0.1.

#include <string>

namespace sharesrv::stack {

struct StackAddrs {
  int rpc_port = 0;
  int http_port = 0;
  std::string mysql_addr, mysql_user, mysql_password, mysql_db;
  std::string redis_addr, redis_password;
  int nacos_port = 0;
  int prop_port = 0;
  std::string kafka_bootstrap;  // "127.0.0.1:port"
  std::string kafka_topic;
  std::string log_level = "info";
};

// The YAML text of "server.yaml".
std::string ServerYaml(const StackAddrs& a);

}  // namespace sharesrv::stack
