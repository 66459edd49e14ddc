import { invoke } from "./transport";

// The shell ends the process and never answers.
export function exitProcess(code: number): Promise<never> {
  return invoke("shell:process.exit", { code });
}
