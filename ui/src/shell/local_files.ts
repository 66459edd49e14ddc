// Local files as the shell hands them over. A page text is Unicode and a Linux path is bytes,
// so a path that is not UTF-8 cannot come to the page and go back unchanged: the shell refuses
// such a file and gives only its display name, for the page to tell the user.
export interface LocalFiles {
  paths: string[];
  refused: string[];
}
