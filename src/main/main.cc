// The vorpel agent: follows log files and ships their lines.
#include "main/agent.h"

int main(int argc, char** argv) {
  vorpel::agent::Agent agent;
  return agent.Run(argc, argv);
}
