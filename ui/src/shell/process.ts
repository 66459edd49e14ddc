import { invoke } from "./transport";

// The shell stops the program's work and ends the process once it has wound down; the answer
// may come before that, or not at all.
export function exitProcess(code: number): Promise<null> {
  return invoke("shell:process.exit", { code });
}
