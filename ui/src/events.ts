// Payloads of the page's own events on the shell's event bus.

// `PROCESS`
export interface ProcessStatus {
  pending?: string;
  progress?: number;
  completed?: boolean;
}

// `NOTIFY`
export interface ToastMessage {
  type: string;
  message: string;
  timeout?: number;
  title?: string;
  actions?: { label: string }[];
}
