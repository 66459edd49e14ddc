import { invoke } from "./transport";

// The native exit question. On Yes the shell stops the program's work and ends the process with
// exit code 0 once the work has wound down, whatever becomes of the page meanwhile; the answer,
// true for Yes, may come before that or not at all. Asked for the window's close request
// `request`, once that request has had its question no other is shown and the answer is No.
export function askToExit(message: string, title: string, request?: number): Promise<boolean> {
  return invoke("shell:process.ask_exit", { title, message, request });
}
