// A long path shown as its head, "..." and its tail, counted in characters.
export function shortenedText(text: string, longest: number, head: number, tail: number): string {
  const characters = Array.from(text);
  if (characters.length <= longest) return text;
  return `${characters.slice(0, head).join("")}...${characters.slice(-tail).join("")}`;
}
