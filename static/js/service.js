// Calls of the service operations: POST of a JSON body, JSON answer, errors as ServiceError
// with the server's own message.
import { errorText } from './wire.js';

export class ServiceError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ServiceError';
    this.status = status; // 0 when the server could not be reached
  }
}

export async function callOperation(url, body, token) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  let response;
  let text;
  try {
    // Answers are about data that others change: never from the browser's cache.
    response = await fetch(url, { method: 'POST', headers, body: JSON.stringify(body), cache: 'no-store' });
    text = await response.text();
  } catch {
    throw new ServiceError(0, 'The server cannot be reached. Check the connection and try again.');
  }
  if (!response.ok) throw new ServiceError(response.status, errorText(response.status, response.statusText, text));
  try {
    return JSON.parse(text);
  } catch {
    throw new ServiceError(response.status, 'The server sent an answer that is not JSON.');
  }
}
