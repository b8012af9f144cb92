// qx4400-cli dashboard: the line dashboard over the central store.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

struct DashboardRequest {
  std::string database;
  bool databaseInsecure = false;
  std::string listen = "127.0.0.1:8400";
};

CLI::App* AddDashboardCommand(CLI::App& cli, DashboardRequest& request);
int RunDashboard(const DashboardRequest& request);
