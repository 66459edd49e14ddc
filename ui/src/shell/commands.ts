// The program's own commands that the page calls.
import { invoke } from "./transport";

export interface FrontendLogRecord {
  level: string;
  message: string;
}

export interface ServiceReply<T> {
  code: number;
  message?: string;
  data?: T;
}

export interface SupportSummary {
  byStatus?: { replied?: number | null };
}

export function writeFrontendLogs(records: FrontendLogRecord[]): Promise<null> {
  return invoke("write_frontend_logs", { records });
}

export function stopFfmpeg(): Promise<null> {
  return invoke("stop_ffmpeg");
}

export function supportSummary(): Promise<ServiceReply<SupportSummary>> {
  return invoke("support_summary");
}

// A time as the support service gives it: milliseconds, their decimal text, or a date text.
export type ServiceTime = string | number | null;

export interface SupportTicketRow {
  id: string;
  status: string;
  ticket_no: string | number;
  subject: string;
  updated_at?: ServiceTime;
}

export interface SupportTicketPage {
  items?: SupportTicketRow[];
}

export interface SupportMessage {
  id: string | number;
  role: string;
  content?: string | null;
  created_at?: ServiceTime;
}

export interface SupportTicketDetail {
  ticket: { id: string; status: string; subject: string };
  messages?: SupportMessage[];
}

export interface CreatedTicket {
  ticketId?: string | null;
  ticket_id?: string | null;
}

export interface NewTicket {
  subject: string;
  message: string;
  contactEmail: string;
  language: string;
  attachLog: boolean;
}

export function supportCreateTicket(ticket: NewTicket): Promise<ServiceReply<CreatedTicket>> {
  return invoke("support_create_ticket", ticket);
}

export function supportTickets(page: number): Promise<ServiceReply<SupportTicketPage>> {
  return invoke("support_tickets", { page });
}

export function supportTicketDetail(ticketId: string): Promise<ServiceReply<SupportTicketDetail>> {
  return invoke("support_ticket_detail", { ticketId });
}

export function supportReply(ticketId: string, message: string): Promise<ServiceReply<unknown>> {
  return invoke("support_reply", { ticketId, message });
}

export function supportCloseTicket(ticketId: string): Promise<ServiceReply<unknown>> {
  return invoke("support_close_ticket", { ticketId });
}
