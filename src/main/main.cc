// The vorpel agent: follows log files and ships their lines. "vorpel status"
// and "vorpel top" show what a running agent does instead.
#include "inspect/inspect.h"
#include "main/agent.h"

int main(int argc, char** argv) {
  if (argc > 1 && vorpel::inspect::IsCommand(argv[1])) return vorpel::inspect::RunCommand(argc, argv);
  vorpel::agent::Agent agent;
  return agent.Run(argc, argv);
}
